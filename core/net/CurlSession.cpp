#include "net/CurlSession.hpp"

#include <algorithm>
#include <utility>

#include "platform/Curl.hpp"
#include "platform/ThreadChecker.hpp"

namespace pralo::net {

namespace {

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

namespace {

// One exchange in progress, reached from curl's callbacks.
struct Exchange {
    Exchange(Job& job, CURL* easy) : job(job), easy(easy) {}

    Job& job;
    CURL* easy;
    Outcome outcome;
    bool bodyStarted = false;
    std::uint64_t received = 0;              // body bytes so far
    std::optional<std::uint64_t> announced;  // the Content-Length, when one came
    Clock::time_point lastActivity = Clock::now();

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Exchange*>(self);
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
        auto& t = *static_cast<Exchange*>(self);
        const std::size_t length = size * count;
        t.lastActivity = Clock::now();
        if (!t.bodyStarted) {
            t.bodyStarted = true;
            if (!t.headAccepted()) return 0;  // a short count stops the transfer
        }
        // Never more than the cap, and a download never more than announced (a chunked body may
        // still carry a Content-Length). A request's body may arrive unpacked, longer than sent.
        t.received += length;
        const bool download = static_cast<bool>(t.job.sink);
        const auto limit = download ? t.announced.value_or(t.job.bodyCap) : t.job.bodyCap;
        if (t.received > limit) {
            t.outcome.oversize = true;
            return 0;
        }
        if (download) return t.job.sink({data, length}, t.announced) ? length : 0;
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

}  // namespace

// A multi handle holding at most one connection, and the easy handle that runs its exchanges:
// both outlive an exchange, so the next one finds the connection open and the buffers made.
struct CurlSession::Connection {
    CURLM* multi = curl_multi_init();
    CURL* easy = curl_easy_init();
    ThreadChecker caller;  // one at a time: bound on entry, detached when released

    Connection() {
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    }
    ~Connection() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

CurlSession::CurlSession(std::optional<std::filesystem::path> extraCaFile, std::size_t width)
    : width_(width) {
    initCurlOnce();
    if (extraCaFile) extraCaFile_ = extraCaFile->string();
}

CurlSession::~CurlSession() = default;

std::unique_ptr<CurlSession::Connection> CurlSession::acquire(Clock::time_point deadline) {
    std::unique_lock guard(lock_);
    if (!released_.wait_until(guard, deadline, [this] { return !idle_.empty() || made_ < width_; }))
        return nullptr;
    if (!idle_.empty()) {
        auto connection = std::move(idle_.back());
        idle_.pop_back();
        return connection;
    }
    ++made_;
    guard.unlock();
    return std::make_unique<Connection>();
}

void CurlSession::release(std::unique_ptr<Connection> connection) {
    connection->caller.detach();
    {
        std::lock_guard guard(lock_);
        if (connection->easy == nullptr || connection->multi == nullptr) {
            --made_;  // one that could not be made is not kept
        } else {
            idle_.push_back(std::move(connection));
        }
    }
    released_.notify_one();
}

Outcome CurlSession::perform(Job job, Clock::time_point deadline) {
    Outcome failed;
    auto connection = acquire(deadline);
    if (!connection) {
        failed.expired = true;
        return failed;
    }
    PRALO_ASSERT_THREAD(connection->caller.calledOnValidThread(),
                        "two callers on one connection at once");
    struct Release {
        CurlSession& session;
        std::unique_ptr<Connection>& connection;
        ~Release() { session.release(std::move(connection)); }
    } release{*this, connection};
    CURL* e = connection->easy;
    if (e == nullptr || connection->multi == nullptr) {
        failed.result = CURLE_OUT_OF_MEMORY;
        return failed;
    }

    // The last exchange's options point at its URL, lists and callbacks' data: none is kept.
    curl_easy_reset(e);
    Exchange t(job, e);
    curl_easy_setopt(e, CURLOPT_CURLU, job.url.get());
    setCommonOptions(
        e, "http,https", job.direct ? Route::direct : Route::tunnel,
        static_cast<long>(std::chrono::duration<double, std::milli>(job.totalLimit).count()));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The extra CA file joins the system's folder of trusted certificates, which stays in use.
    if (extraCaFile_) curl_easy_setopt(e, CURLOPT_CAINFO, extraCaFile_->c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (job.sink) {
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, downloadBufferSize);
        // The digest covers the bytes as sent: nothing is unpacked on the way.
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    curl_slist* headerList = nullptr;
    for (const auto& line : job.headers) headerList = curl_slist_append(headerList, line.c_str());
    if (job.postBody) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, job.postBody->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(job.postBody->size()));
        // Larger bodies would otherwise wait for a "100 Continue" first.
        headerList = curl_slist_append(headerList, "Expect:");
    }
    struct FreeList {
        curl_slist* list;
        ~FreeList() { curl_slist_free_all(list); }
    } freeList{headerList};
    if (headerList != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList);

    CURLM* multi = connection->multi;
    t.lastActivity = Clock::now();
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        failed.result = CURLE_FAILED_INIT;
        return failed;
    }
    std::optional<CURLcode> result;
    for (;;) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == e)
                result = message->data.result;
        if (result) break;

        // The idle limit: the longest silence since the start or the last byte received.
        const auto now = Clock::now();
        const auto silentUntil =
            t.lastActivity + std::chrono::duration_cast<Clock::duration>(job.idleLimit);
        if (silentUntil <= now) {
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        if (deadline <= now) {
            t.outcome.expired = true;
            break;
        }
        const auto wake = std::min({now + longestPoll, silentUntil, deadline});
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(0, wait.count())),
                        nullptr);
    }
    // Removing an exchange that has not ended closes its connection.
    curl_multi_remove_handle(multi, e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.outcome.status = status;
    t.outcome.result =
        t.outcome.oversize ? CURLE_FILESIZE_EXCEEDED : result.value_or(CURLE_OPERATION_TIMEDOUT);
    return std::move(t.outcome);
}

}  // namespace pralo::net
