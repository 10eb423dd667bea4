#include "main/Connector.hpp"

#include <utility>

#include "dicom/DicomIdentity.hpp"
#include "main/RequestUrl.hpp"
#include "net/Transport.hpp"
#include "persist/Journal.hpp"
#include "platform/OperationQueue.hpp"
#include "platform/PrivateFolder.hpp"
#include "platform/SupportLog.hpp"
#include "rules/ConnectorError.hpp"
#include "rules/WindowTexts.hpp"
#include "transfer/TransferRun.hpp"
#include "viewer/MakeViewer.hpp"

namespace pralo {

namespace {

// What a folder the viewer takes its images from is, in the log's words.
constexpr std::string_view incomingRule =
    "an INCOMING.noindex beside DATABASE.noindex in a Horos or OsiriX data folder";

// The log says what became of the viewer, so "the exam never showed" can be told apart from "the
// viewer never started".
void logViewerStart(const ViewerStart& start) {
    switch (start.outcome) {
        case ViewerStart::Outcome::alreadyRunning:
            supportLog::info("viewer already running: " + start.bundle.string());
            break;
        case ViewerStart::Outcome::started:
            supportLog::info("viewer started: " + start.bundle.string());
            break;
        case ViewerStart::Outcome::launchFailed:
            supportLog::warn("viewer not started: " + start.bundle.string() + ": " + start.why);
            break;
        case ViewerStart::Outcome::noneInstalled:
            supportLog::warn("no viewer installed: " + start.why);
            break;
    }
}

// Hands a run's news on to the notices and keeps the last text it gave the window: once the run
// has returned, the window's words for how it ended.
class WindowWords final : public RunEvents {
  public:
    explicit WindowWords(RunEvents& notices) : notices_(notices) {}

    void diagnostic(const ApprovedManifest& about, std::string_view phase,
                    std::string_view detail) override {
        notices_.diagnostic(about, phase, detail);
    }
    void ui(const std::string& message, std::optional<double> progress) override {
        {
            std::lock_guard guard(lock_);
            last_ = message;
        }
        notices_.ui(message, progress);
    }
    void progress(double fraction) override { notices_.progress(fraction); }
    void report(const ApprovedManifest& manifest, const std::vector<std::string>& ids,
                const std::string& error, bool display) override {
        notices_.report(manifest, ids, error, display);
    }

    std::string last() {
        std::lock_guard guard(lock_);
        return last_;
    }

  private:
    RunEvents& notices_;
    std::mutex lock_;  // the run's workers show their counts too
    std::string last_;
};

}  // namespace

// The object has to be owned by a shared_ptr: weak_from_this() in askForFolder() and run() gives
// an empty pointer otherwise, and their callbacks would do nothing.
std::shared_ptr<Connector> Connector::create(ConnectorSetup setup) {
    return std::shared_ptr<Connector>(new Connector(std::move(setup)));
}

Connector::Connector(ConnectorSetup setup)
    : setup_(std::move(setup)),
      shell_(*setup_.shell),
      viewer_(makeViewer({setup_.applications, setup_.timing})),
      preferences_(*setup_.settings, *viewer_),
      notices_(shell_, setup_.support / "status.json", deferred_, setup_.timing,
               setup_.extraCaFile),
      log_(setup_.support / journal::fileName, setup_.timing.journalWindow),
      network_(std::make_unique<Transport>(setup_.timing, setup_.extraCaFile)),
      queue_(std::make_unique<OperationQueue>(1, "pralo.transfer")) {}

Connector::~Connector() {
    // No report leaves once the connector is going. A running transfer stops at its next check;
    // the queue then waits for it to end.
    notices_.silence();
    stopRun();
    queue_.reset();
}

void Connector::finishLaunching() {
    onMainThread();
    // The DICOM dictionary loads on first use (tens of milliseconds): not on the first image.
    deferred_->async([] { (void)readDicomIdentity({}, nullptr); });
    (void)createPrivateFolders(setup_.support);
    notices_.diagnostic("started");
    settle();
    if (current_) {
        start(*current_);
    } else if (log_.exists()) {
        shell_.setStatusText(texts::pending);
    }
}

// Each link is handled by itself, so a bad one does not stop those after it. With two good links,
// the first normally starts and the second waits in start().
void Connector::open(const std::vector<std::string>& requests) {
    onMainThread();
    if (launched()) shell_.bringForward();
    for (const std::string& request : requests) {
        if (const auto url = manifestUrlOfRequest(request)) {
            begin(*url);
        } else {
            supportLog::warn("request ignored: not a pralo-osirix download link with a url (" +
                             std::to_string(request.size()) + " bytes)");
        }
    }
}

void Connector::begin(const std::string& url) {
    onMainThread();
    // One reading of the URL approves it and gives the log its shape.
    ManifestVerdict verdict = judgeManifestUrl(url, setup_.origins);
    if (!verdict.approved) {
        supportLog::warn(aboutExam(verdict.tag) + "request refused: " +
                         std::string(describeRefusal(verdict.why)) + ": " + verdict.shape);
        return;
    }
    supportLog::info(aboutExam(verdict.tag) + "request received: " + verdict.shape);
    if (!launched()) {
        // Started once launching finishes; a later one wins.
        current_ = std::move(verdict.approved);
        return;
    }
    start(*verdict.approved);
}

void Connector::start(const ApprovedManifest& request) {
    onMainThread();
    // While a transfer runs, or the folder chooser is open (a second chooser never opens inside
    // the first), a request waits in the one queue, by its rule: each once, at most 100.
    const std::string about = aboutExam(request.tag);
    if (state_ == State::running || state_ == State::awaitingFolder) {
        if (pending_.add(request, current_)) {
            supportLog::info(about + "request waits for " +
                             (state_ == State::running ? "the running transfer"
                                                       : "the folder chooser to close") +
                             " (" + std::to_string(pending_.size()) + " waiting)");
            notices_.report(request);
        } else {
            supportLog::info(about + "request ignored: it is current or waiting already, or " +
                             std::to_string(PendingRequests::cap) + " wait");
        }
        return;
    }
    current_ = request;
    state_ = State::stopped;

    const auto folder = preferences_.incomingFolder();
    if (!folder) {
        const auto stored = preferences_.storedIncomingFolder();
        supportLog::info(
            about + "no valid incoming folder set (" +
            (stored ? "the one kept, " + stored->string() + ", is not " + std::string(incomingRule)
                    : std::string("none kept yet")) +
            "): the folder chooser opens");
        askForFolder(true);
        return;
    }

    const auto port = viewer_->listenAt(shell_.portText());
    if (!port) {
        supportLog::warn(about +
                         "transfer not started: the viewer port field does not hold a port from "
                         "1024 to 65535");
        notices_.ui(texts::badPort);
        return;
    }
    preferences_.keepPort(*port);
    supportLog::info(about + "transfer starts into " + folder->string() + ", viewer port " +
                     std::to_string(*port));

    state_ = State::running;
    // Asked for again while it waited (after a failure kept the queue): it runs now, not twice.
    pending_.drop(request.url);
    std::stop_token stop;
    {
        std::lock_guard guard(stopLock_);
        stop_ = std::stop_source();
        stop = stop_.get_token();
    }
    log_.begin(request.url);
    notices_.diagnostic(request, "queued");
    notices_.report(request);
    logViewerStart(viewer_->ensureRunning(*folder));

    queue_->add(
        [this, request, folder = *folder, stop = std::move(stop)] { run(request, folder, stop); });
}

void Connector::pause() {
    supportLog::info("pause asked");
    stopRun();
}

void Connector::stopRun() {
    std::lock_guard guard(stopLock_);
    stop_.request_stop();
}

void Connector::resume() {
    onMainThread();
    notices_.diagnostic("resume-clicked");
    if (state_ == State::running || state_ == State::awaitingFolder) return;
    if (current_) {
        start(*current_);
        return;
    }
    // With no request in memory, the logged URL goes through begin() and is approved again against
    // the present origins.
    const auto content = log_.read();
    if (content && content->url) begin(*content->url);
}

void Connector::chooseFolder() {
    onMainThread();
    if (state_ == State::running || state_ == State::awaitingFolder) return;
    askForFolder(false);
}

void Connector::askForFolder(bool continueCurrent) {
    state_ = State::awaitingFolder;
    shell_.chooseFolder(viewer_->chooserStart(setup_.home), texts::chooseIncoming,
                        [weak = weak_from_this(),
                         continueCurrent](const std::optional<std::filesystem::path>& chosen) {
                            if (auto self = weak.lock())
                                self->folderChosen(chosen, continueCurrent);
                        });
}

void Connector::folderChosen(const std::optional<std::filesystem::path>& chosen,
                             bool continueCurrent) {
    onMainThread();
    settle();
    if (preferences_.keepIncomingFolder(chosen)) {
        supportLog::info("incoming folder chosen: " + chosen->string());
        shell_.setStatusText(texts::folderSet);
    } else if (chosen) {
        supportLog::warn("folder refused: not " + std::string(incomingRule) + ": " +
                         chosen->string());
    } else {
        supportLog::info("folder chooser closed without a choice");
    }
    if (continueCurrent && current_) {
        if (preferences_.incomingFolder()) {
            start(*current_);  // the same request goes on without another click
        } else {
            notices_.ui(userMessage(Code::folder));
        }
    }
    // Requests that came while the chooser was open: the first starts unless one runs now.
    if (state_ != State::running) {
        if (auto next = pending_.next()) start(*next);
    }
}

// stopped means there is a request to resume, idle that there is none.
void Connector::settle() {
    state_ = current_ ? State::stopped : State::idle;
}

void Connector::onMainThread() const {
    PRALO_ASSERT_THREAD(mainThread_.calledOnValidThread(),
                        "a main-thread entry point ran elsewhere");
}

std::optional<std::string> Connector::current() const {
    if (!current_) return std::nullopt;
    return current_->url;
}

void Connector::run(const ApprovedManifest& request, const std::filesystem::path& folder,
                    std::stop_token stop) {
    WindowWords words(notices_);
    const RunHost host{*network_, *viewer_, log_, words, setup_.timing};
    auto failure =
        runTransfer(host, RunRequest{request, folder, setup_.unnamedFiles}, std::move(stop));
    shell_.post([weak = weak_from_this(), failure = std::move(failure), told = words.last()] {
        if (auto self = weak.lock()) self->complete(failure, told);
    });
}

void Connector::complete(const std::optional<Failure>& failure, const std::string& told) {
    onMainThread();
    // The user asked from the browser and works there meanwhile, or closed the window: how the
    // transfer ended reaches them on the desktop, in the window's words. Not while they watch the
    // window, nor for a pause, which they asked for themselves.
    if (!shell_.watched() && !(failure && failure->code == Code::cancelled))
        shell_.notify(told, failure ? Shell::Outcome::failed : Shell::Outcome::completed);
    state_ = State::stopped;
    if (failure) return;  // resumable: current and pending stay
    current_.reset();
    state_ = State::idle;
    if (auto next = pending_.next()) start(*next);
}

}  // namespace pralo
