#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rules/Timing.hpp"

namespace pralo::net {

using Clock = std::chrono::steady_clock;

// Header fields of one HTTP response, in arrival order, names as the server wrote them.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The field's value, names compared without regard to case; a field sent several times reads as
// its values joined with ", ".
std::optional<std::string> headerValue(const Headers& headers, std::string_view name);

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// What a finished exchange left behind.
struct Outcome {
    CURLcode result = CURLE_OK;
    long status = 0;  // 0 when no HTTP response arrived
    Headers headers;
    std::string body;  // requests only; a download's body goes to its caller as it arrives
    // The job's `acceptHead` refused the status and header fields: the exchange stopped before
    // its first body byte was kept (`result` then says a write failed).
    bool refusedHead = false;
    // More body came than the Content-Length announced or the job's `bodyCap` allows; the
    // exchange stopped there (`result` is then CURLE_FILESIZE_EXCEEDED).
    bool oversize = false;
};

// Judges a response once its header block is complete, before any of its body is kept.
using HeadCheck = std::function<bool(long status, const Headers& headers)>;

// One exchange to run. A request keeps its body in memory; a download hands its body to the
// waiting caller as it arrives (`Call::take`), holding at most `streamCap` bytes for it before the
// transfer pauses. Either stops at `bodyCap` bytes, or at the Content-Length when one is announced.
struct Job {
    UrlHandle url;
    std::optional<std::string> postBody;
    std::vector<std::string> headers;  // "Name: value" lines of the caller's own
    Seconds idleLimit{120};            // longest silence, from the start until the last byte
    Seconds totalLimit{600};
    std::uint64_t bodyCap = 0;
    HeadCheck acceptHead;  // none: every head is accepted
    // Never through a proxy (the loopback). Otherwise the environment's proxy may carry the
    // exchange, but only inside a CONNECT tunnel, so it never sees a path or a body.
    bool direct = false;
    bool stream = false;
    std::size_t streamCap = 1024 * 1024;
};

// The cell that one blocking call shares with the session's thread.
class Call {
  public:
    // Waits for the end of the exchange until `deadline`. True when it ended and the outcome
    // belongs to the caller; false when the deadline passed and the call is abandoned.
    bool wait(Clock::time_point deadline);

    // A download's caller takes the body piece by piece: `data` when bytes were appended to
    // `into`, `ended` once every byte was taken and the exchange is over, `expired` when the
    // deadline passed first (the call is then abandoned).
    enum class Next { data, ended, expired };
    Next take(std::string& into, Clock::time_point deadline);
    // The caller gives up: the exchange stops at its next byte and nothing more is kept.
    void abandon();
    // The length the accepted head announced, if any; known once the first body bytes came.
    std::optional<std::uint64_t> announcedLength();

    Outcome& outcome() { return outcome_; }

  private:
    friend class CurlSession;
    enum class Offer { taken, full, refused };
    // Bytes offered are announced to the caller by `announce`, which the session calls once per
    // round: a small body and its end then wake the caller once, not twice.
    Offer offer(const char* data, std::size_t size, std::size_t cap);
    void announce();
    void finish(Outcome outcome);
    void expect(std::optional<std::uint64_t> length);

    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    bool abandoned_ = false;
    bool paused_ = false;         // the session paused the transfer: the caller was behind
    std::string received_;        // body bytes not yet taken
    std::function<void()> more_;  // asks the session to resume a paused transfer
    std::optional<std::uint64_t> length_;
    Outcome outcome_;
};

// One curl multi handle driven by a thread of its own: the connection pool, the per-host limit
// and every exchange of one transport live here.
class CurlSession {
  public:
    explicit CurlSession(std::optional<std::filesystem::path> extraCaFile);
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    std::shared_ptr<Call> start(Job job);

    struct Transfer;
    // Lets calls reach the session to resume a paused transfer, for as long as it exists.
    struct Link {
        std::mutex lock;
        CurlSession* session = nullptr;
    };

  private:
    void run();
    void begin(std::unique_ptr<Transfer> transfer);
    void end(CURL* easy, CURLcode result);
    void resume(CURL* easy);

    CURLM* multi_;
    std::optional<std::string> extraCaFile_;
    std::shared_ptr<Link> link_ = std::make_shared<Link>();

    std::mutex lock_;  // guards queued_, resumed_, stopping_ and polling_
    std::vector<std::unique_ptr<Transfer>> queued_;
    std::vector<CURL*> resumed_;
    bool stopping_ = false;
    bool polling_ = false;  // the thread waits in the poll and nobody has woken it yet

    std::map<CURL*, std::unique_ptr<Transfer>> active_;  // the session's thread only
    std::thread thread_;
};

}  // namespace pralo::net
