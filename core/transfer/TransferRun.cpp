#include "transfer/TransferRun.hpp"

#include <algorithm>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "model/Manifest.hpp"
#include "net/Transport.hpp"
#include "persist/DeliveryLog.hpp"
#include "platform/Folder.hpp"
#include "platform/OperationQueue.hpp"
#include "platform/SupportLog.hpp"
#include "rules/Approval.hpp"
#include "rules/ConnectorError.hpp"
#include "rules/WindowTexts.hpp"
#include "transfer/InstanceProof.hpp"
#include "transfer/KeptAcrossRuns.hpp"
#include "transfer/Staging.hpp"
#include "viewer/Series.hpp"

namespace pralo {

namespace {

constexpr int imageWorkers = 4;

void sleepFor(Seconds pause) {
    std::this_thread::sleep_for(pause);
}

// Two ways of writing the same folder compare equal: links resolved, dots and trailing
// separators gone.
std::filesystem::path resolved(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::weakly_canonical(folderPath(folder), ec);
    if (ec) path = folderPath(folder).lexically_normal();
    return folderPath(path);
}

// An image's download below this length moves the bar only once it is delivered: its bytes
// would move it by less than they cost to tell.
constexpr std::uint64_t barWithinImageFrom = std::uint64_t{1} << 20;
// The bar moves within an image by at least this share of the image.
constexpr double barStep = 1.0 / 512;

class Run {
  public:
    Run(const RunHost& host, const RunRequest& request, std::stop_token stop)
        : host_(host),
          events_(host.events),
          log_(host.log),
          request_(request),
          stop_(std::move(stop)),
          about_(aboutExam(request.manifest.tag)),
          key_(urlKey(request.manifest.url)) {}

    std::optional<Failure> execute();

  private:
    void publish(const Image& image);
    // `publish`, and a line in the log when it fails.
    void publishOrLog(const Image& image);
    // `fetch(resource)` with the retries a download has: `Timing::downloadAttempts` attempts,
    // never for "expired"; each continues what `partial` kept of the last.
    template <typename Fetch>
    auto download(const Image& image, const PartialDownload& partial, Fetch fetch)
        -> decltype(fetch(std::string()));
    struct InFlight;
    void moveIn(const Image& image, InFlight& flight);
    // Renames the staging folder's `name` into the incoming folder as `image`'s file, when it
    // still names the file proven (`proven`), not whatever bears its name by now.
    void moveProvenIn(const std::string& name, const FileIdentity& proven, const Image& image);
    // One image's share of the bar while its bytes arrive; gone with the image.
    struct InFlight {
        Run& run;
        double share = 0;  // of the image's bytes, 0 to 1, added to the delivered count
        ~InFlight() { run.settle(*this); }
    };
    // `partial`'s bytes move the bar by `flight`'s share.
    void watchBytes(PartialDownload& partial, InFlight& flight);
    void settle(InFlight& flight);
    // The bar's value: the images delivered and the shares in flight, never going back.
    double bar();
    // What a download of `image` must prove before it is kept.
    Proof proofOf(const Image& image) const {
        return instanceProof(ExpectedInstance{image.sopUID, image.seriesUID, manifest_.studyUID});
    }
    void checkBank();
    void confirmDisplay();
    void fail(std::exception_ptr failure);
    void phase(std::string_view name, std::string_view detail = {}) {
        events_.diagnostic(request_.manifest, name, detail);
    }
    void info(const std::string& line) const { supportLog::info(about_ + line); }
    void warn(const std::string& line) const { supportLog::warn(about_ + line); }

    const RunHost& host_;
    RunEvents& events_;
    DeliveryLog& log_;
    const RunRequest& request_;
    const std::stop_token stop_;
    const std::string about_;  // what starts each of the run's lines in the log
    const std::string key_;    // binds what is kept for a later run to this transfer
    const Timing& timing() const { return host_.timing; }
    bool cancelled() const { return stop_.stop_requested(); }

    std::optional<Failure> failure_;
    Manifest manifest_;
    std::size_t total_ = 0;
    DeliveryFolders folders_;

    std::mutex failureLock_;
    std::optional<Code> failureRecord_;
    // For the log's outcome line: what failed first, the manifest or which image, and how.
    std::string firstFailed_;
    Failure firstFailure_;
    std::mutex displayLock_;
    bool displayed_ = false;
    std::mutex bankLock_;
    bool bankConfirmed_ = false;
    // Workers finish images in any order; the count shown only ever grows, and so does the bar.
    std::mutex shownLock_;
    std::size_t shown_ = 0;
    double flying_ = 0;  // the shares of the images in flight
    double bar_ = 0;
};

std::optional<Failure> Run::execute() {
    try {
        events_.ui(texts::firstImage);
        phase("fetching-manifest");
        try {
            const Response answer = host_.network.request(request_.manifest, "manifest",
                                                          std::nullopt, timing().manifestTimeout);
            manifest_ = decodeManifest(answer.body);
            if (!validateManifest(manifest_) || !keepEachIdOnce(manifest_))
                throw ConnectorError(Code::download, "manifest-format",
                                     "the manifest breaks a rule of its content");
        } catch (...) {
            // The same codes come from an image: the log tells the two apart.
            const Failure failure = describe(std::current_exception());
            warn("manifest not read: " + logged(failure));
            firstFailed_ = "the manifest";
            firstFailure_ = failure;
            throw;
        }
        phase("manifest-validated");

        const std::vector<std::string> already = log_.ids();
        for (std::size_t start = 0; start < already.size(); start += timing().reportSlice) {
            const auto end = std::min(already.size(), start + timing().reportSlice);
            events_.report(request_.manifest, {already.begin() + static_cast<std::ptrdiff_t>(start),
                                               already.begin() + static_cast<std::ptrdiff_t>(end)});
        }

        folders_ = prepareStaging(request_.folder, key_);
        folders_.unnamed = folders_.unnamed && request_.unnamedFiles;
        log_.deliveringInto(&folders_.incoming);
        struct Stopped {  // the folders close with the run
            DeliveryLog& log;
            ~Stopped() { log.deliveringInto(nullptr); }
        } stopped{log_};
        total_ = manifest_.instances.size();

        // The first image of the display series goes alone, so the viewer can open the series
        // while the rest downloads.
        const auto first = std::find_if(
            manifest_.instances.begin(), manifest_.instances.end(),
            [&](const Image& image) { return image.seriesUID == manifest_.displaySeriesUID; });
        if (first != manifest_.instances.end()) publishOrLog(*first);

        {
            OperationQueue display(1, "pralo.display");
            OperationQueue workers(imageWorkers, "pralo.worker");
            display.add([this] { confirmDisplay(); });
            for (const Image& image : manifest_.instances) {
                if (log_.contains(image.id)) continue;
                workers.add([this, &image] {
                    {
                        std::lock_guard guard(failureLock_);
                        if (failureRecord_) return;  // after a failure nothing new starts
                    }
                    try {
                        publishOrLog(image);
                    } catch (...) {
                        const Failure failure = describe(std::current_exception());
                        std::lock_guard guard(failureLock_);
                        failureRecord_ = failure.code;
                    }
                });
            }
            workers.waitUntilAllOperationsAreFinished();
            display.waitUntilAllOperationsAreFinished();
        }

        {
            std::lock_guard guard(failureLock_);
            if (failureRecord_) throw ConnectorError(*failureRecord_);
        }
        {
            std::lock_guard guard(displayLock_);
            if (!displayed_) throw ConnectorError(Code::display);
        }

        // Nothing is kept for a transfer that is over.
        removeLeftovers(folders_.staging);
        phase("completed");
        info("outcome: completed, " + std::to_string(total_) + " images, " +
             std::to_string(log_.count()) + " delivered");
        events_.ui(texts::completed(total_), 1.0);
        // Every image is proven and the viewer's; the user need not wait for the disk as well.
        // The journal goes once the disk holds them all: a power loss before that leaves it
        // naming those that are, and a resume fetches the rest again. The next transfer waits.
        if (log_.settled()) {
            log_.remove();
        } else {
            warn("journal kept: the delivered images could not all be flushed to the disk");
        }
    } catch (...) {
        fail(std::current_exception());
    }
    return failure_;
}

void Run::fail(std::exception_ptr failure) {
    log_.flush();  // what was delivered is on record before the failure is
    const Failure described = describe(failure);
    failure_ = described;
    const std::string code(text(described.code));
    phase("error-" + code, described.detail);
    std::string line = "outcome: error-" + logged({described.code, described.detail, {}}) + ", " +
                       std::to_string(log_.count()) + " of " + std::to_string(total_) +
                       " images delivered";
    {
        std::lock_guard guard(failureLock_);
        if (!firstFailed_.empty()) {
            line += "; " + firstFailed_ + " failed: " + logged(firstFailure_);
        } else if (!described.words.empty()) {
            line += "; " + described.words;
        }
    }
    warn(line);
    events_.report(request_.manifest, {}, code, false);
    events_.ui(userMessage(described.code));
}

void Run::publish(const Image& image) {
    if (cancelled()) throw ConnectorError(Code::cancelled);
    if (log_.contains(image.id)) return;

    phase("downloading");
    InFlight flight{*this};
    if (folders_.unnamed) {
        // What a cut attempt received stays open here for the next to continue.
        PartialDownload partial;
        watchBytes(partial, flight);
        KeptAcrossRuns kept(folders_.staging, key_, image.id, timing().keepPartialFrom, nullptr,
                            folders_.kept.contains(image.id), about_, partial);
        File proven = download(image, partial, [&](const std::string& resource) {
            return host_.network.downloadUnnamed(request_.manifest, resource, folders_.staging,
                                                 proofOf(image), &partial);
        });
        checkBank();
        phase("publishing");
        kept.proven();
        if (const std::string* named = kept.name()) {
            // Named to be kept for a later run: moved in as a part file is, closed first (the
            // viewer sees nothing written where it looks), and only the file proven.
            const auto facts = proven.facts();
            Result<void> closed = proven.flushBeforeRename();
            if (const auto close = proven.close(); closed && !close) closed = close;
            if (!facts || !closed) throw ConnectorError(Code::folder);
            moveProvenIn(*named, facts->identity, image);
            kept.moved();
        } else if (!folders_.incoming.link(proven, deliveredFileName(image.id))) {
            // Nobody else could open the file, let alone swap it: it had no name until this one.
            throw ConnectorError(Code::folder);
        }
    } else {
        moveIn(image, flight);
    }

    const std::size_t count = log_.add(image.id);
    phase("delivered");
    events_.report(request_.manifest, {image.id});
    std::lock_guard shown(shownLock_);
    flying_ -= std::exchange(flight.share, 0.0);
    if (count <= shown_) return;
    shown_ = count;
    events_.ui(texts::delivered(count, total_), bar());
}

void Run::watchBytes(PartialDownload& partial, InFlight& flight) {
    partial.onBytes = [this, &flight](std::uint64_t kept, std::uint64_t total) {
        if (total < barWithinImageFrom) return;
        const double share = static_cast<double>(kept) / static_cast<double>(total);
        // The share is this image's thread's own; the sum is under the lock.
        if (share < flight.share + barStep && share < 1.0) return;
        try {
            std::lock_guard shown(shownLock_);
            flying_ += share - flight.share;
            flight.share = share;
            const double before = bar_;
            if (bar() > before) events_.progress(bar_);
        } catch (...) {  // a bar that could not move costs nothing of the download
        }
    };
}

void Run::settle(InFlight& flight) {
    if (flight.share == 0) return;  // delivered, or too small to have had one: no lock to take
    std::lock_guard shown(shownLock_);
    flying_ -= std::exchange(flight.share, 0.0);
}

double Run::bar() {
    const double now = (static_cast<double>(shown_) + std::max(0.0, flying_)) /
                       static_cast<double>(std::max<std::size_t>(total_, 1));
    bar_ = std::max(bar_, std::min(1.0, now));
    return bar_;
}

void Run::publishOrLog(const Image& image) {
    try {
        publish(image);
    } catch (...) {
        const Failure failure = describe(std::current_exception());
        warn("image " + image.id + " not delivered: " + logged(failure));
        // A pause stops every image; the outcome names only a failure of the image itself.
        if (failure.code != Code::cancelled) {
            std::lock_guard guard(failureLock_);
            if (firstFailed_.empty()) {
                firstFailed_ = "image " + image.id;
                firstFailure_ = failure;
            }
        }
        throw;
    }
}

template <typename Fetch>
auto Run::download(const Image& image, const PartialDownload& partial, Fetch fetch)
    -> decltype(fetch(std::string())) {
    const std::string resource = "files/" + image.id;
    const int attempts = timing().downloadAttempts;
    for (int attempt = 0;; ++attempt) {
        try {
            if (partial.kept() > 0)
                info("image " + image.id + ": attempt " + std::to_string(attempt + 1) +
                     " asks for the rest from byte " + std::to_string(partial.kept()) + " of " +
                     std::to_string(partial.total()));
            return fetch(resource);
        } catch (const ConnectorError& error) {
            warn("image " + image.id + ": attempt " + std::to_string(attempt + 1) + " of " +
                 std::to_string(attempts) +
                 " failed: " + logged({error.code, error.detail, error.words}));
            if (error.code == Code::expired || attempt + 1 >= attempts) throw;
            sleepFor(timing().publishPauseUnit * (attempt + 1));
        }
    }
}

// Where unnamed files are not to be had: a named part file, renamed in once proven.
void Run::moveIn(const Image& image, InFlight& flight) {
    const std::string part = partFileName();
    struct RemovePart {
        const Folder& staging;
        const std::string& part;
        bool moved = false;
        ~RemovePart() {
            if (!moved) (void)staging.remove(part);
        }
    } removePart{folders_.staging, part};

    // The part file, and what a cut attempt put in it, stays for the next attempt to continue,
    // and for the next run once recorded under its partial name.
    PartialDownload partial;
    watchBytes(partial, flight);
    KeptAcrossRuns kept(folders_.staging, key_, image.id, timing().keepPartialFrom, &part,
                        folders_.kept.contains(image.id), about_, partial);
    const FileIdentity proven = download(image, partial, [&](const std::string& resource) {
        return host_.network.download(request_.manifest, resource, folders_.staging, part,
                                      proofOf(image), &partial);
    });
    checkBank();
    phase("publishing");
    kept.proven();
    moveProvenIn(*kept.name(), proven, image);
    kept.moved();
    removePart.moved = true;
}

void Run::moveProvenIn(const std::string& name, const FileIdentity& proven, const Image& image) {
    const auto named = folders_.staging.factsAt(name);
    if (!named || named->identity != proven) throw ConnectorError(Code::folder);
    if (!folders_.staging.moveWithoutReplacing(name, folders_.incoming,
                                               deliveredFileName(image.id)))
        throw ConnectorError(Code::folder);
}

// Only a readable answer naming another database stops the transfer; a viewer that cannot be
// asked lets the check pass for the rest of the run.
void Run::checkBank() {
    std::lock_guard guard(bankLock_);
    if (bankConfirmed_) return;
    if (const auto active = host_.viewer.shownFolder();
        active && resolved(*active) != resolved(request_.folder))
        throw ConnectorError(Code::folder, "active-bank-mismatch",
                             "the viewer's active database takes " + active->string() +
                                 ", the configured incoming folder is " + request_.folder.string());
    bankConfirmed_ = true;
}

void Run::confirmDisplay() {
    const Timing& t = timing();
    DisplayClock clock;
    const bool shown =
        openSeriesOnce(host_.viewer, manifest_.displaySeriesUID,
                       DisplayBudget(t.displayAttempts, t.displayPause, t.displayPoll), clock,
                       stop_, [&] { phase("opening-series-once"); });
    if (!shown) {
        warn(cancelled() ? "display not confirmed: the transfer was paused"
                         : "display not confirmed: the viewer did not show the series in time");
        return;
    }
    info("display confirmed: the viewer shows the series");
    {
        std::lock_guard guard(displayLock_);
        displayed_ = true;
    }
    events_.report(request_.manifest, {}, {}, true);
}

}  // namespace

std::optional<Failure> runTransfer(const RunHost& host, const RunRequest& request,
                                   std::stop_token stop) {
    Run run(host, request, std::move(stop));
    return run.execute();
}

}  // namespace pralo
