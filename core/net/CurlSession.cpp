#include "net/CurlSession.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/Curl.hpp"

namespace pralo::net {

namespace {

constexpr long maxConnectionsPerHost = 4;
constexpr long downloadBufferSize = 256 * 1024;
constexpr auto longestPoll = std::chrono::milliseconds(1000);

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string> headerValue(const Headers& headers, std::string_view name) {
    std::optional<std::string> value;
    for (const auto& [field, text] : headers) {
        if (!sameName(field, name)) continue;
        if (value) {
            *value += ", ";
            *value += text;
        } else {
            value = text;
        }
    }
    return value;
}

struct CurlSession::Transfer {
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::shared_ptr<Call> call;
    Job job;
    Outcome outcome;
    bool bodyStarted = false;
    bool paused = false;                     // waiting for the caller to take what it was given
    bool offered = false;                    // bytes offered this round, not yet announced
    std::uint64_t received = 0;              // body bytes so far
    std::optional<std::uint64_t> announced;  // the Content-Length, when one came
    Clock::time_point lastActivity;

    ~Transfer() {
        curl_slist_free_all(headerList);
        if (easy != nullptr) curl_easy_cleanup(easy);
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        t.lastActivity = Clock::now();
        // Trailers after the body are not part of the response the checks look at.
        if (t.bodyStarted) return length;
        const std::string_view line(data, length);
        if (startsWith(line, "HTTP/")) {
            t.outcome.headers.clear();  // an interim (1xx) response came before this one
            return length;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return length;
        t.outcome.headers.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(trimmed(line.substr(colon + 1))));
        return length;
    }

    // The head is judged once, when the first body byte arrives: the header block is complete
    // then, and nothing of a refused answer is kept, however much of it the server sends.
    bool headAccepted() {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
        if (job.acceptHead && !job.acceptHead(outcome.status, outcome.headers)) {
            outcome.refusedHead = true;
            return false;
        }
        announced = contentLength(outcome.headers);
        if (announced && *announced > job.bodyCap) {
            outcome.oversize = true;
            return false;
        }
        return true;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        t.lastActivity = Clock::now();
        if (!t.bodyStarted) {
            t.bodyStarted = true;
            if (!t.headAccepted()) return 0;  // a short count stops the transfer
            if (t.job.stream) t.call->expect(t.announced);
        }
        // Never more than the cap, and a download never more than announced (a chunked body may
        // still carry a Content-Length). A request's body may arrive unpacked, longer than sent.
        t.received += length;
        const auto limit = t.job.stream ? t.announced.value_or(t.job.bodyCap) : t.job.bodyCap;
        if (t.received > limit) {
            t.outcome.oversize = true;
            return 0;
        }
        if (t.job.stream) {
            t.offered = true;
            switch (t.call->offer(data, length, t.job.streamCap)) {
                case Call::Offer::taken:
                    return length;
                case Call::Offer::full:
                    // curl keeps these bytes and offers them again once resumed.
                    t.received -= length;
                    t.paused = true;
                    return CURL_WRITEFUNC_PAUSE;
                case Call::Offer::refused:
                    return 0;  // abandoned: a short count stops the transfer
            }
        }
        t.outcome.body.append(data, length);
        return length;
    }

    // The announced length when the response names one (repeats of the same value count as
    // one); absent when it names none, or a value that is not a plain number.
    static std::optional<std::uint64_t> contentLength(const Headers& headers) {
        const auto text = headerValue(headers, "Content-Length");
        if (!text) return std::nullopt;
        std::optional<std::uint64_t> found;
        std::string_view rest(*text);
        for (;;) {
            const auto comma = rest.find(", ");
            const std::string_view value = rest.substr(0, comma);
            if (value.empty() || value.size() > 19 ||
                value.find_first_not_of("0123456789") != std::string_view::npos)
                return std::nullopt;
            std::uint64_t length = 0;
            for (char c : value) length = length * 10 + static_cast<std::uint64_t>(c - '0');
            if (found && *found != length) return std::nullopt;
            found = length;
            if (comma == std::string_view::npos) return found;
            rest.remove_prefix(comma + 2);
        }
    }
};

bool Call::wait(Clock::time_point deadline) {
    std::unique_lock guard(lock_);
    if (changed_.wait_until(guard, deadline, [this] { return done_; })) return true;
    abandoned_ = true;
    received_.clear();
    return false;
}

Call::Next Call::take(std::string& into, Clock::time_point deadline) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_until(guard, deadline, [this] { return done_ || !received_.empty(); })) {
        abandoned_ = true;
        received_.clear();
        return Next::expired;
    }
    if (received_.empty()) return Next::ended;
    if (into.empty()) {
        into.swap(received_);
    } else {
        into += received_;
        received_.clear();
    }
    const bool resume = paused_;
    paused_ = false;
    guard.unlock();
    if (resume && more_) more_();
    return Next::data;
}

void Call::abandon() {
    std::lock_guard guard(lock_);
    abandoned_ = true;
    received_.clear();
    received_.shrink_to_fit();
}

std::optional<std::uint64_t> Call::announcedLength() {
    std::lock_guard guard(lock_);
    return length_;
}

void Call::expect(std::optional<std::uint64_t> length) {
    std::lock_guard guard(lock_);
    length_ = length;
}

Call::Offer Call::offer(const char* data, std::size_t size, std::size_t cap) {
    std::lock_guard guard(lock_);
    if (abandoned_) return Offer::refused;
    if (received_.size() >= cap) {
        paused_ = true;
        return Offer::full;
    }
    received_.append(data, size);
    return Offer::taken;
}

// The session holds the call while it wakes the caller, so the caller may go on as soon as the
// lock is released: waking it with the lock still held made it sleep again on the lock.
void Call::announce() {
    std::unique_lock guard(lock_);
    const bool waiting = !received_.empty();
    guard.unlock();
    if (waiting) changed_.notify_all();
}

void Call::finish(Outcome outcome) {
    std::unique_lock guard(lock_);
    paused_ = false;
    if (abandoned_) return;  // nobody waits for it any more
    outcome_ = std::move(outcome);
    done_ = true;
    guard.unlock();
    changed_.notify_all();
}

CurlSession::CurlSession(std::optional<std::filesystem::path> extraCaFile) {
    initCurlOnce();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnectionsPerHost);
    if (extraCaFile) extraCaFile_ = extraCaFile->string();
    link_->session = this;
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "pralo.session");
}

CurlSession::~CurlSession() {
    {
        // Waits for a call that is just asking to resume its transfer.
        std::lock_guard gone(link_->lock);
        link_->session = nullptr;
    }
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
}

void CurlSession::resume(CURL* easy) {
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        resumed_.push_back(easy);
        wake = std::exchange(polling_, false);
    }
    if (wake) curl_multi_wakeup(multi_);
}

std::shared_ptr<Call> CurlSession::start(Job job) {
    auto transfer = std::make_unique<Transfer>();
    transfer->call = std::make_shared<Call>();
    transfer->job = std::move(job);
    auto call = transfer->call;
    bool refused = false;
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        if (stopping_) {
            refused = true;
        } else {
            queued_.push_back(std::move(transfer));
            wake = std::exchange(polling_, false);
        }
    }
    if (refused) {
        Outcome outcome;
        outcome.result = CURLE_ABORTED_BY_CALLBACK;
        call->finish(std::move(outcome));
        return call;
    }
    // A session that is not waiting takes the transfer on its next round anyway: a third of
    // the wake-ups were needless on exams of many small instances.
    if (wake) curl_multi_wakeup(multi_);
    return call;
}

void CurlSession::begin(std::unique_ptr<Transfer> transfer) {
    Transfer& t = *transfer;
    t.easy = curl_easy_init();
    if (t.easy == nullptr) {
        t.outcome.result = CURLE_OUT_OF_MEMORY;
        t.call->finish(std::move(t.outcome));
        return;
    }
    CURL* e = t.easy;
    if (t.job.stream) {
        std::weak_ptr<Link> link = link_;
        t.call->more_ = [link, e] {
            if (auto held = link.lock()) {
                std::lock_guard guard(held->lock);
                if (held->session != nullptr) held->session->resume(e);
            }
        };
    }
    curl_easy_setopt(e, CURLOPT_CURLU, t.job.url.get());
    setCommonOptions(
        e, "http,https", t.job.direct ? Route::direct : Route::tunnel,
        static_cast<long>(std::chrono::duration<double, std::milli>(t.job.totalLimit).count()));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The extra CA file joins the system's folder of trusted certificates, which stays in use.
    if (extraCaFile_) curl_easy_setopt(e, CURLOPT_CAINFO, extraCaFile_->c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (t.job.stream) {
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, downloadBufferSize);
        // The digest covers the bytes as sent: nothing is unpacked on the way.
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    for (const auto& line : t.job.headers)
        t.headerList = curl_slist_append(t.headerList, line.c_str());
    if (t.job.postBody) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.job.postBody->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(t.job.postBody->size()));
        // Larger bodies would otherwise wait for a "100 Continue" first.
        t.headerList = curl_slist_append(t.headerList, "Expect:");
    }
    if (t.headerList != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);

    t.lastActivity = Clock::now();
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
        t.outcome.result = CURLE_FAILED_INIT;
        t.call->finish(std::move(t.outcome));
        return;
    }
    active_.emplace(e, std::move(transfer));
}

void CurlSession::end(CURL* easy, CURLcode result) {
    auto found = active_.find(easy);
    if (found == active_.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    active_.erase(found);
    curl_multi_remove_handle(multi_, easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->outcome.result = transfer->outcome.oversize ? CURLE_FILESIZE_EXCEEDED : result;
    transfer->outcome.status = status;
    transfer->call->finish(std::move(transfer->outcome));
}

void CurlSession::run() {
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> incoming;
        std::vector<CURL*> resumed;
        {
            std::lock_guard guard(lock_);
            if (stopping_) break;
            incoming.swap(queued_);
            resumed.swap(resumed_);
        }
        for (auto& transfer : incoming) begin(std::move(transfer));
        for (CURL* easy : resumed) {
            const auto found = active_.find(easy);
            if (found == active_.end() || !found->second->paused) continue;
            found->second->paused = false;
            found->second->lastActivity = Clock::now();
            curl_easy_pause(easy, CURLPAUSE_CONT);  // may hand over the kept bytes at once
        }

        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg == CURLMSG_DONE) end(message->easy_handle, message->data.result);
        }
        for (const auto& [easy, transfer] : active_) {
            if (!transfer->offered) continue;
            transfer->offered = false;
            transfer->call->announce();
        }

        // The idle limit: the longest silence since the start or the last byte received.
        const auto now = Clock::now();
        auto wake = now + longestPoll;
        std::vector<CURL*> silent;
        for (const auto& [easy, transfer] : active_) {
            if (transfer->paused) transfer->lastActivity = now;  // waiting for its caller
            const auto limit = transfer->lastActivity +
                               std::chrono::duration_cast<Clock::duration>(transfer->job.idleLimit);
            if (limit <= now) {
                silent.push_back(easy);
            } else {
                wake = std::min(wake, limit);
            }
        }
        for (CURL* easy : silent) end(easy, CURLE_OPERATION_TIMEDOUT);
        if (!silent.empty()) continue;

        {
            // Work that came during this round is taken now; anything later wakes the poll.
            std::lock_guard guard(lock_);
            if (stopping_ || !queued_.empty() || !resumed_.empty()) continue;
            polling_ = true;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long>(0, wait.count())),
                        nullptr);
        std::lock_guard guard(lock_);
        polling_ = false;
    }

    // Stopping: whatever is still under way ends as aborted.
    std::vector<CURL*> remaining;
    for (const auto& entry : active_) remaining.push_back(entry.first);
    for (CURL* easy : remaining) end(easy, CURLE_ABORTED_BY_CALLBACK);
    std::vector<std::unique_ptr<Transfer>> never;
    {
        std::lock_guard guard(lock_);
        never.swap(queued_);
    }
    for (auto& transfer : never) {
        transfer->outcome.result = CURLE_ABORTED_BY_CALLBACK;
        transfer->call->finish(std::move(transfer->outcome));
    }
}

}  // namespace pralo::net
