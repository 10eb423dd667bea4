#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "main/Shell.hpp"
#include "persist/Journal.hpp"
#include "platform/SerialQueue.hpp"
#include "rules/Approval.hpp"
#include "rules/Timing.hpp"
#include "transfer/StatusFile.hpp"
#include "transfer/TransferRun.hpp"

namespace pralo {

class OperationQueue;
class ProgressReporter;
class Transport;

inline constexpr std::string_view connectorVersion = "1.1.0";

// Everything the connector takes from its host at construction; nothing is read from the
// environment behind the host's back.
struct ConnectorSetup {
    Shell* shell = nullptr;
    Settings* settings = nullptr;
    std::filesystem::path support;  // owner-only folder for the journal and the status file
    std::filesystem::path home;     // where the folder chooser starts looking
    std::filesystem::path applications = "/";  // root under which viewer bundles are looked up
    ServerOrigins origins = configuredOrigins();
    Timing timing{};
    std::optional<std::filesystem::path> extraCaFile;  // tests of HTTPS only
};

// The one owner of the connector's state: intake of requests, pause and resume, the transfer
// queue, the delivered set and its journal, the status file and the progress reports. Entry
// points marked "main thread" run only on the thread that runs the shell's posted tasks.
class Connector : public std::enable_shared_from_this<Connector>, private RunHost {
  public:
    static std::shared_ptr<Connector> create(ConnectorSetup setup);
    ~Connector() override;
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Main thread. The host calls this once its window is shown: the transfer queue runs one
    // transfer at a time, the support folder exists, "started" is recorded, and a request that
    // arrived while launching starts (or the window announces a pending transfer).
    void finishLaunching();
    // Main thread: requests of the connector's scheme, in the order given; anything that is not
    // an approved request is ignored without a trace.
    void open(const std::vector<std::string>& requests);
    // Main thread: starts, queues or ignores a transfer for an approved manifest URL.
    void begin(const std::string& url);
    // Any thread: asks the running transfer to stop at its next check.
    void pause();
    // Main thread.
    void resume();
    // Main thread: the folder chooser; does nothing while a transfer runs.
    void chooseFolder();
    bool validFolder(const std::filesystem::path& folder) const;

    // Any thread.
    void diagnostic(std::string_view phase, std::string_view detail = {}) override;
    void ui(const std::string& message, std::optional<double> progress = std::nullopt) override;
    void report(const std::string& url, const std::vector<std::string>& ids = {},
                const std::string& error = {}, bool display = false) override;
    // Writes the journal for `url` from the delivered set, now.
    void saveJournal(const std::string& url);
    std::filesystem::path journal() const;

    // Main thread: the request state.
    bool busy() const { return busy_; }
    const std::optional<std::string>& current() const { return current_; }
    const std::deque<std::string>& pending() const { return pending_; }
    bool launched() const { return launched_; }
    // Any thread.
    std::vector<std::string> deliveredIds() override;
    bool cancelled() override;

  private:
    explicit Connector(ConnectorSetup setup);

    ProgressReporter& reporter();
    void run(const std::string& url, const std::filesystem::path& folder, int port);
    void complete(const std::string& failureCode);
    std::optional<std::filesystem::path> storedFolder();

    // RunHost
    Transport& network() override { return *network_; }
    const Timing& timing() const override { return setup_.timing; }
    bool isDelivered(const std::string& id) override;
    std::size_t markDelivered(const std::string& id) override;
    void deliveringInto(const Folder* incoming) override;
    void journalDue(const std::string& url) override;
    void flushJournal() override;
    void removeJournal() override;
    void writeJournal(const std::string& url);  // with journalWrite_ held
    void writeDueJournal();                     // with journalWrite_ held

    const ConnectorSetup setup_;
    Shell& shell_;
    Settings& settings_;

    std::mutex stateLock_;  // guards cancelled_, delivered_, unrecorded_ and journalRebuild_
    bool cancelled_ = false;
    std::unordered_set<std::string> delivered_;
    std::vector<std::string> unrecorded_;  // delivered, not yet in journalText_
    bool journalRebuild_ = true;           // delivered_ was replaced, not added to

    // Journal writes: one at a time, each taking under stateLock_ only the ids delivered since
    // the last and encoding them outside it, so the workers never wait while the journal is
    // serialised. journalWrite_ may take journalDueLock_ and stateLock_, never the reverse.
    std::mutex journalWrite_;
    journal::Encoder journalText_;      // guarded by journalWrite_
    const Folder* incoming_ = nullptr;  // guarded by journalWrite_: where the run delivers
    std::mutex journalDueLock_;         // guards dueUrl_ and dueScheduled_
    std::optional<std::string> dueUrl_;
    bool dueScheduled_ = false;
    SerialQueue journalQueue_{"pralo.journal"};

    std::mutex reportLock_;  // guards the last report URL and what its approval gave
    std::string reportUrl_;
    std::optional<ApprovedManifest> reportManifest_;

    bool busy_ = false;                   // main thread
    std::optional<std::string> current_;  // main thread
    std::deque<std::string> pending_;     // main thread
    bool launched_ = false;               // main thread

    // Status text and bar waiting for the main thread. Workers change the count once per image;
    // the window takes the latest at most every 50 ms instead of laying out text per image.
    // Anything else (a message without progress, the full bar) goes at once.
    struct UiPending {
        std::mutex lock;
        std::optional<std::string> text;
        std::optional<double> progress;
        bool queued = false;   // an apply task is posted and has not run
        bool delayed = false;  // a post is scheduled on uiQueue_
        std::chrono::steady_clock::time_point applied{};
    };
    static void postUi(Shell& shell, const std::shared_ptr<UiPending>& pending);
    const std::shared_ptr<UiPending> uiPending_ = std::make_shared<UiPending>();
    SerialQueue uiQueue_{"pralo.ui"};

    std::unique_ptr<Transport> network_;
    std::unique_ptr<Transport> progressNetwork_;
    std::once_flag reporterMade_;
    std::shared_ptr<ProgressReporter> reporter_;  // made on first use
    StatusFile status_;

    // Last, so it is the first to go: its destruction waits for a running transfer, which still
    // uses everything above.
    std::unique_ptr<OperationQueue> queue_;
};

}  // namespace pralo
