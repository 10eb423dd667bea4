#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "BuildConfig.hpp"
#include "main/Notices.hpp"
#include "main/PendingRequests.hpp"
#include "main/Preferences.hpp"
#include "main/Shell.hpp"
#include "persist/DeliveryLog.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/ThreadChecker.hpp"
#include "rules/Approval.hpp"
#include "rules/ConnectorError.hpp"
#include "rules/Timing.hpp"

namespace pralo {

class OperationQueue;
class Transport;
class Viewer;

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
    bool unnamedFiles = true;  // tests of the named part files' path turn it off
};

// Intake, state and queue: takes the connector's requests, starts, queues, pauses and resumes
// transfers. What happens is told through `Notices`; what was delivered is the delivery log's; a
// transfer itself is `runTransfer`'s. Entry points marked "main thread" run only on the thread
// that runs the shell's posted tasks.
class Connector : public std::enable_shared_from_this<Connector> {
  public:
    static std::shared_ptr<Connector> create(ConnectorSetup setup);
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Main thread. The host calls this once its window is shown: the transfer queue runs one
    // transfer at a time, the support folder exists, "started" is recorded, and a request that
    // arrived while launching starts (or the window announces a pending transfer).
    void finishLaunching();
    // Main thread: requests of the connector's scheme, in the order given; anything that is not
    // an approved request is ignored without a trace.
    void open(const std::vector<std::string>& requests);
    // Main thread: starts, queues or ignores a transfer for a manifest URL; ignored unless
    // approved.
    void begin(const std::string& url);
    // Any thread: asks the running transfer to stop at its next check.
    void pause();
    // Main thread.
    void resume();
    // Any thread, as the program ends: the journal names every image delivered by now (one
    // flush of the disk, one journal write), where it would otherwise wait for its window.
    void recordDeliveries() { log_.flush(); }
    // Main thread: opens the folder chooser; does nothing while a transfer runs or the chooser is
    // open. The answer comes later.
    void chooseFolder();

    // Where the connector stands. Main thread only, like every change of it.
    enum class State {
        launching,       // the window is not shown yet: the last request waits as `current`
        idle,            // nothing to do
        awaitingFolder,  // the folder chooser is open; requests arriving meanwhile wait for it
                         // in `pending`
        running,         // `current` is being transferred; requests arriving meanwhile queue
        stopped,         // `current` stopped (failed, paused, refused) and resumes on "Retomar"
    };
    State state() const { return state_; }

    bool launched() const { return state_ != State::launching; }

  private:
    // Tests read the request state and the delivered set through ConnectorProbe
    // (tests/support/Probes.hpp); the product never asks.
    friend struct ConnectorProbe;
    bool busy() const { return state_ == State::running; }
    std::optional<std::string> current() const;  // as the approved URL's text
    std::deque<std::string> pending() const { return pending_.urls(); }
    std::vector<std::string> deliveredIds() { return log_.ids(); }  // any thread

    explicit Connector(ConnectorSetup setup);

    void start(const ApprovedManifest& request);
    void askForFolder(bool continueCurrent);
    void folderChosen(const std::optional<std::filesystem::path>& chosen, bool continueCurrent);
    void settle();  // idle or stopped, by whether a request is current
    void run(const ApprovedManifest& request, const std::filesystem::path& folder,
             std::stop_token stop);
    // `told` is the window's text for how the run ended.
    void complete(const std::optional<Failure>& failure, const std::string& told);
    void stopRun();  // any thread

    // Debug builds check that an entry point marked "main thread" runs on the thread that made
    // the connector: the host makes it on the thread that runs the shell's posted tasks. That
    // thread counts as the main thread while the connector lives: no exchange may block it.
    void onMainThread() const;
    const ThreadChecker mainThread_;
    const MainThreadRegistration registered_;

    const ConnectorSetup setup_;
    Shell& shell_;
    // The one viewer, every transfer's: it listens where the port field said at the last start.
    const std::unique_ptr<Viewer> viewer_;
    Preferences preferences_;

    State state_ = State::launching;           // main thread, as the three below
    std::optional<ApprovedManifest> current_;  // the request running, stopped or launching
    // Waiting for the running one to succeed, or for the chooser to close.
    PendingRequests pending_;

    // The status file and the window's status line defer their writes on one thread.
    const std::shared_ptr<SerialQueue> deferred_ = std::make_shared<SerialQueue>("pralo.deferred");
    Notices notices_;
    // The running transfer's stop request: a new one for every start, requested by `pause`.
    std::mutex stopLock_;
    std::stop_source stop_;
    DeliveryLog log_;
    std::unique_ptr<Transport> network_;

    // Last, so it is the first to go: its destruction waits for a running transfer, which still
    // uses everything above.
    std::unique_ptr<OperationQueue> queue_;
};

}  // namespace pralo
