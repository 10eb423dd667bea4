#include "main/Connector.hpp"

#include <algorithm>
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
#include "platform/Folder.hpp"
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
      network_(std::make_unique<Transport>(setup_.timing, setup_.extraCaFile)),
      progressNetwork_(std::make_unique<Transport>(setup_.timing, setup_.extraCaFile)),
      status_(setup_.support / "status.json", std::string(connectorVersion)),
      queue_(std::make_unique<OperationQueue>(1, "pralo.transfer")) {}

Connector::~Connector() {
    // A running transfer stops at its next check; the queue then waits for it to end.
    pause();
    queue_.reset();
}

std::filesystem::path Connector::journal() const {
    return setup_.support / journal::fileName;
}

void Connector::finishLaunching() {
    queue_->setWidth(1);
    // The DICOM dictionary loads on first use (tens of milliseconds): not on the first image.
    journalQueue_.async([] { (void)readDicomIdentity({}, -1); });
    (void)createPrivateFolders(setup_.support);
    diagnostic("started");
    launched_ = true;
    if (current_) {
        begin(*current_);
    } else if (journal::exists(journal())) {
        shell_.setStatusText(pendingText);
    }
}

void Connector::open(const std::vector<std::string>& requests) {
    if (launched_) shell_.bringForward();
    for (const std::string& request : requests) {
        const auto url = manifestUrlOfRequest(request);
        if (!url || !approvedManifest(*url, setup_.origins)) continue;
        if (!launched_) {
            current_ = *url;  // started once launching finishes; a later request replaces it
            continue;
        }
        begin(*url);
    }
}

std::optional<std::filesystem::path> Connector::storedFolder() {
    const auto text = settings_.text("incoming");
    if (!text || !validFolder(*text)) return std::nullopt;
    return std::filesystem::path(*text);
}

void Connector::begin(const std::string& url) {
    if (!approvedManifest(url, setup_.origins)) return;
    if (busy_) {
        // Already being transferred or waiting: queued twice it would be fetched twice. A page
        // that keeps asking cannot grow the queue without end either.
        if (current_ == url || pending_.size() >= maxPending ||
            std::find(pending_.begin(), pending_.end(), url) != pending_.end())
            return;
        pending_.push_back(url);
        report(url);
        return;
    }
    current_ = url;

    auto folder = storedFolder();
    if (!folder) {
        chooseFolder();
        if (storedFolder()) {
            begin(url);
            return;
        }
        ui(userMessage("folder"));
        return;
    }

    const long long port = parsePort(shell_.portText());
    if (port < 1024 || port > 65535) {
        ui(portText);
        return;
    }
    settings_.setInteger("rpcPort", port);

    busy_ = true;
    // Asked for again while it waited (after a failure kept the queue): it runs now, not twice.
    std::erase(pending_, url);
    const auto content = journal::read(journal());
    {
        std::lock_guard guard(stateLock_);
        cancelled_ = false;
        if (content && content->url == url) {
            delivered_.insert(content->delivered.begin(), content->delivered.end());
        } else {
            delivered_.clear();
        }
        unrecorded_.clear();
        journalRebuild_ = true;
    }
    reporter();
    saveJournal(url);
    diagnostic("queued");
    report(url);
    ensureViewerRunning(*folder, setup_.applications);

    const std::filesystem::path runFolder = *settings_.text("incoming");
    queue_->add(
        [this, url, runFolder, port = static_cast<int>(port)] { run(url, runFolder, port); });
}

void Connector::pause() {
    std::lock_guard guard(stateLock_);
    cancelled_ = true;
}

void Connector::resume() {
    diagnostic("resume-clicked");
    if (busy_) return;
    if (current_) {
        begin(*current_);
        return;
    }
    const auto content = journal::read(journal());
    if (!content || !content->url || !approvedManifest(*content->url, setup_.origins)) return;
    {
        std::lock_guard guard(stateLock_);
        delivered_ = {content->delivered.begin(), content->delivered.end()};
        unrecorded_.clear();
        journalRebuild_ = true;
    }
    begin(*content->url);
}

void Connector::chooseFolder() {
    if (busy_) return;
    std::error_code ec;
    const auto horos = setup_.home / "Documents" / "Horos Data";
    const auto start = std::filesystem::exists(std::filesystem::symlink_status(horos, ec))
                           ? horos
                           : setup_.home / "OsiriX Data.nosync";
    const auto chosen = shell_.chooseFolder(start, chooserMessage);
    if (!chosen || !validFolder(*chosen)) return;
    settings_.setText("incoming", chosen->string());
    shell_.setStatusText(folderConfigured);
}

bool Connector::validFolder(const std::filesystem::path& folder) const {
    return validIncomingFolder(folder);
}

void Connector::run(const std::string& url, const std::filesystem::path& folder, int port) {
    RunRequest request;
    request.url = url;
    request.manifest = *approveManifest(url, setup_.origins);
    request.folder = folder;
    request.port = port;
    const std::string code = runTransfer(*this, request);
    shell_.post([weak = weak_from_this(), code] {
        if (auto self = weak.lock()) self->complete(code);
    });
}

void Connector::complete(const std::string& failureCode) {
    busy_ = false;
    if (!failureCode.empty()) return;  // resumable: current and pending stay
    current_.reset();
    if (!pending_.empty()) {
        const std::string next = pending_.front();
        pending_.pop_front();
        begin(next);
    }
}

void Connector::diagnostic(std::string_view phase, std::string_view detail) {
    status_.record(phase, detail);
}

void Connector::ui(const std::string& message, std::optional<double> progress) {
    constexpr auto interval = std::chrono::milliseconds(50);
    const bool urgent = !progress || *progress >= 1.0;
    {
        std::lock_guard guard(uiPending_->lock);
        uiPending_->text = message;
        if (progress) uiPending_->progress = progress;
        if (uiPending_->queued || (!urgent && uiPending_->delayed)) return;
        const auto since = std::chrono::steady_clock::now() - uiPending_->applied;
        if (!urgent && since < interval) {
            uiPending_->delayed = true;
            uiQueue_.asyncAfter(std::chrono::duration_cast<Seconds>(interval - since),
                                [shell = &shell_, pending = uiPending_] {
                                    {
                                        std::lock_guard guard(pending->lock);
                                        pending->delayed = false;
                                        if (pending->queued || !pending->text) return;
                                        pending->queued = true;
                                    }
                                    postUi(*shell, pending);
                                });
            return;
        }
        uiPending_->queued = true;
    }
    postUi(shell_, uiPending_);
}

// Posts the task that applies whatever is pending when it runs; the caller set `queued`.
void Connector::postUi(Shell& shell, const std::shared_ptr<UiPending>& pending) {
    shell.post([shell = &shell, pending] {
        std::optional<std::string> text;
        std::optional<double> progress;
        {
            std::lock_guard guard(pending->lock);
            text.swap(pending->text);
            progress.swap(pending->progress);
            pending->queued = false;
            pending->applied = std::chrono::steady_clock::now();
        }
        if (text) shell->setStatusText(*text);
        if (progress) shell->setProgress(*progress);
    });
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

void Connector::report(const std::string& url, const std::vector<std::string>& ids,
                       const std::string& error, bool display) {
    std::optional<ApprovedManifest> manifest;
    {
        // Every image reports; its URL was approved already, once is enough.
        std::lock_guard guard(reportLock_);
        if (url != reportUrl_) {
            reportManifest_ = approveManifest(url, setup_.origins);
            reportUrl_ = url;
        }
        manifest = reportManifest_;
    }
    if (!manifest) return;
    reporter().submit(*manifest, ids, error, display);
}

void Connector::saveJournal(const std::string& url) {
    std::lock_guard writing(journalWrite_);
    writeJournal(url);
}

void Connector::writeJournal(const std::string& url) {
    std::vector<std::string> added;
    bool rebuild = false;
    {
        std::lock_guard guard(stateLock_);
        rebuild = std::exchange(journalRebuild_, false);
        if (rebuild) {
            added.assign(delivered_.begin(), delivered_.end());
            unrecorded_.clear();
        } else {
            added.swap(unrecorded_);
        }
    }
    // A delivered image is named only once its file and its name in INCOMING.noindex are on the
    // disk, all of this window's in one flush: after a power loss the journal never names an
    // image whose bytes are gone. Ids restored from a journal were on the disk already. When
    // the flush fails they stay unnamed, so a resume fetches them again.
    if (!rebuild && !added.empty() && (incoming_ == nullptr || syncFileSystem(*incoming_))) return;
    if (rebuild) journalText_.clear();
    for (const auto& id : added) journalText_.add(id);
    if (const auto bytes = journalText_.bytes(url)) journal::writeBytes(journal(), *bytes);
}

void Connector::journalDue(const std::string& url) {
    {
        std::lock_guard guard(journalDueLock_);
        dueUrl_ = url;
        if (dueScheduled_) return;
        dueScheduled_ = true;
    }
    journalQueue_.asyncAfter(journalWindow, [this] { flushJournal(); });
}

void Connector::flushJournal() {
    // Taking the due write under the write lock means that once this returns, no write is
    // under way and none is left due, whichever thread got to it first.
    std::lock_guard writing(journalWrite_);
    writeDueJournal();
}

void Connector::deliveringInto(const Folder* incoming) {
    std::lock_guard writing(journalWrite_);
    if (incoming == nullptr) writeDueJournal();  // while the folder is still there to flush
    incoming_ = incoming;
}

void Connector::writeDueJournal() {
    std::optional<std::string> url;
    {
        std::lock_guard guard(journalDueLock_);
        url.swap(dueUrl_);
        dueScheduled_ = false;
    }
    if (url) writeJournal(*url);
}

void Connector::removeJournal() {
    journal::remove(journal());
}

std::vector<std::string> Connector::deliveredIds() {
    std::lock_guard guard(stateLock_);
    return {delivered_.begin(), delivered_.end()};
}

bool Connector::cancelled() {
    std::lock_guard guard(stateLock_);
    return cancelled_;
}

bool Connector::isDelivered(const std::string& id) {
    std::lock_guard guard(stateLock_);
    return delivered_.count(id) != 0;
}

std::size_t Connector::markDelivered(const std::string& id) {
    std::lock_guard guard(stateLock_);
    if (delivered_.insert(id).second) unrecorded_.push_back(id);
    return delivered_.size();
}

}  // namespace pralo
