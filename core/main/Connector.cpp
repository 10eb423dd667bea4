#include "main/Connector.hpp"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <climits>
#include <utility>

#include "main/RequestUrl.hpp"
#include "model/DicomIdentity.hpp"
#include "net/ProgressReport.hpp"
#include "net/ProgressReporter.hpp"
#include "net/Transport.hpp"
#include "persist/Journal.hpp"
#include "platform/Files.hpp"
#include "platform/OperationQueue.hpp"
#include "rules/ConnectorError.hpp"
#include "viewer/ViewerFolder.hpp"

namespace pralo {

namespace {

const std::string readyText = "Pronto para receber exames do sistema.";
const std::string pendingText =
    "Há uma transferência pendente. Clique em Retomar ou solicite outro exame no sistema.";
const std::string portText = "Informe uma porta XML-RPC entre 1024 e 65535.";
const std::string chooserMessage =
    "Selecione INCOMING.noindex do banco ativo do Horos ou OsiriX. Os arquivos serão entregues "
    "completos.";
const std::string folderConfigured = "Pasta configurada. Clique em Retomar ou solicite um exame.";

// A crash costs at most the images delivered in this window: they are downloaded again.
constexpr Seconds journalWindow{0.1};
// Requests waiting for the running transfer; any beyond are ignored like unapproved ones.
constexpr std::size_t maxPending = 100;

// An optional sign and decimal digits, nothing else; anything else (blanks included) is 0.
long long parsePort(const std::string& text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size()) return 0;
    long long value = 0;
    for (; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (!std::isdigit(c)) return 0;
        if (value > (LLONG_MAX - 9) / 10) return 0;  // too large to be an integer at all
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

}  // namespace

std::shared_ptr<Connector> Connector::create(ConnectorSetup setup) {
    return std::shared_ptr<Connector>(new Connector(std::move(setup)));
}

Connector::Connector(ConnectorSetup setup)
    : setup_(std::move(setup)),
      shell_(*setup_.shell),
      settings_(*setup_.settings),
      log_(setup_.support / journal::fileName, journalWindow),
      status_(setup_.support / "status.json", std::string(connectorVersion), deferred_),
      statusLine_(shell_, deferred_),
      network_(std::make_unique<Transport>(setup_.timing, setup_.extraCaFile)),
      progressNetwork_(std::make_unique<Transport>(setup_.timing, setup_.extraCaFile)),
      queue_(std::make_unique<OperationQueue>(1, "pralo.transfer")) {}

Connector::~Connector() {
    // A running transfer stops at its next check; the queue then waits for it to end.
    pause();
    queue_.reset();
}

void Connector::finishLaunching() {
    onMainThread();
    queue_->setWidth(1);
    // The DICOM dictionary loads on first use (tens of milliseconds): not on the first image.
    deferred_->async([] { (void)readDicomIdentity({}, -1); });
    (void)createPrivateFolders(setup_.support);
    diagnostic("started");
    settle();
    if (current_) {
        start(*current_);
    } else if (log_.exists()) {
        shell_.setStatusText(pendingText);
    }
}

void Connector::open(const std::vector<std::string>& requests) {
    onMainThread();
    if (launched()) shell_.bringForward();
    for (const std::string& request : requests)
        if (const auto url = manifestUrlOfRequest(request)) begin(*url);
}

void Connector::begin(const std::string& url) {
    onMainThread();
    auto approved = approveManifest(url, setup_.origins);
    if (!approved) return;
    if (!launched()) {
        current_ = std::move(approved);  // started once launching finishes; a later one wins
        return;
    }
    start(*approved);
}

std::optional<std::filesystem::path> Connector::storedFolder() {
    const auto text = settings_.text("incoming");
    if (!text || !validFolder(*text)) return std::nullopt;
    return std::filesystem::path(*text);
}

void Connector::start(const ApprovedManifest& request) {
    onMainThread();
    const auto same = [&](const ApprovedManifest& other) { return other.url == request.url; };
    if (state_ == State::awaitingFolder) {
        held_.push_back(request);  // a second chooser never opens inside the first
        return;
    }
    if (state_ == State::running) {
        // Already being transferred or waiting: queued twice it would be fetched twice. A page
        // that keeps asking cannot grow the queue without end either.
        if ((current_ && same(*current_)) || pending_.size() >= maxPending ||
            std::any_of(pending_.begin(), pending_.end(), same))
            return;
        pending_.push_back(request);
        report(request);
        return;
    }
    current_ = request;
    state_ = State::stopped;

    auto folder = storedFolder();
    if (!folder) {
        askForFolder(true);
        return;
    }

    const long long port = parsePort(shell_.portText());
    if (port < 1024 || port > 65535) {
        ui(portText);
        return;
    }
    settings_.setInteger("rpcPort", port);

    state_ = State::running;
    // Asked for again while it waited (after a failure kept the queue): it runs now, not twice.
    std::erase_if(pending_, same);
    cancelled_ = false;
    log_.begin(request.url);
    reporter();
    diagnostic("queued");
    report(request);
    ensureViewerRunning(*folder, setup_.applications);

    const std::filesystem::path runFolder = *settings_.text("incoming");
    queue_->add([this, request, runFolder, port = static_cast<int>(port)] {
        run(request, runFolder, port);
    });
}

void Connector::pause() {
    cancelled_ = true;
}

void Connector::resume() {
    onMainThread();
    diagnostic("resume-clicked");
    if (state_ == State::running || state_ == State::awaitingFolder) return;
    if (current_) {
        start(*current_);
        return;
    }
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
    std::error_code ec;
    const auto horos = setup_.home / "Documents" / "Horos Data";
    const auto start = std::filesystem::exists(std::filesystem::symlink_status(horos, ec))
                           ? horos
                           : setup_.home / "OsiriX Data.nosync";
    shell_.chooseFolder(start, chooserMessage,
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
    if (chosen && validFolder(*chosen)) {
        settings_.setText("incoming", chosen->string());
        shell_.setStatusText(folderConfigured);
    }
    if (continueCurrent && current_) {
        if (storedFolder()) {
            start(*current_);  // the same request goes on without another click
        } else {
            ui(userMessage(Code::folder));
        }
    }
    auto held = std::exchange(held_, {});
    for (const auto& request : held) start(request);
}

void Connector::settle() {
    state_ = current_ ? State::stopped : State::idle;
}

void Connector::onMainThread() const {
    assert(std::this_thread::get_id() == mainThread_ && "a main-thread entry point ran elsewhere");
}

bool Connector::validFolder(const std::filesystem::path& folder) const {
    return validIncomingFolder(folder);
}

std::optional<std::string> Connector::current() const {
    if (!current_) return std::nullopt;
    return current_->url;
}

std::deque<std::string> Connector::pending() const {
    std::deque<std::string> urls;
    for (const auto& request : pending_) urls.push_back(request.url);
    return urls;
}

void Connector::run(const ApprovedManifest& request, const std::filesystem::path& folder,
                    int port) {
    const RunHost host{*network_, viewerAt(port, setup_.timing), log_, *this, setup_.timing};
    const bool failed = runTransfer(host, RunRequest{request, folder}).has_value();
    shell_.post([weak = weak_from_this(), failed] {
        if (auto self = weak.lock()) self->complete(failed);
    });
}

void Connector::complete(bool failed) {
    onMainThread();
    state_ = State::stopped;
    if (failed) return;  // resumable: current and pending stay
    current_.reset();
    state_ = State::idle;
    if (!pending_.empty()) {
        const ApprovedManifest next = pending_.front();
        pending_.pop_front();
        start(next);
    }
}

void Connector::diagnostic(std::string_view phase, std::string_view detail) {
    status_.record(phase, detail);
}

void Connector::ui(const std::string& message, std::optional<double> progress) {
    statusLine_.show(message, progress);
}

ProgressReporter& Connector::reporter() {
    std::call_once(reporterMade_, [this] {
        std::weak_ptr<Connector> weak = weak_from_this();
        reporter_ = ProgressReporter::create(
            [weak](const ApprovedManifest& manifest, const std::vector<std::string>& ids,
                   const std::string& error, bool display) {
                if (auto self = weak.lock())
                    sendReport(*self->progressNetwork_, manifest, ids, error, display,
                               self->setup_.timing);
            },
            setup_.timing);
    });
    return *reporter_;
}

void Connector::report(const ApprovedManifest& manifest, const std::vector<std::string>& ids,
                       const std::string& error, bool display) {
    reporter().submit(manifest, ids, error, display);
}

}  // namespace pralo
