#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/TargetUrl.hpp"
#include "rules/Timing.hpp"

namespace pralo::net {

using Clock = std::chrono::steady_clock;

// Header fields of one HTTP response, in arrival order, names as the server wrote them.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The field's value, names compared without regard to case; a field sent several times reads as
// its values joined with ", ".
std::optional<std::string> headerValue(const Headers& headers, std::string_view name);

// What a finished exchange left behind.
struct Outcome {
    CURLcode result = CURLE_OK;
    long status = 0;  // 0 when no HTTP response arrived
    Headers headers;
    std::string body;  // requests only; a download's body went to its sink as it arrived
    // The job's `acceptHead` refused the status and header fields: the exchange stopped before
    // its first body byte was kept (`result` then says a write failed).
    bool refusedHead = false;
    // More body came than the Content-Length announced or the job's `bodyCap` allows; the
    // exchange stopped there (`result` is then CURLE_FILESIZE_EXCEEDED).
    bool oversize = false;
    // The caller's deadline passed first: the exchange was stopped there.
    bool expired = false;
};

// Judges a response once its header block is complete, before any of its body is kept.
using HeadCheck = std::function<bool(long status, const Headers& headers)>;
// Takes a download's body piece by piece as it arrives, with the length its head announced, if
// any; false stops the exchange (the sink keeps why).
using BodySink =
    std::function<bool(std::string_view piece, std::optional<std::uint64_t> announced)>;

// One exchange to run. A request keeps its body in memory; a download hands its body to `sink`.
// Either stops at `bodyCap` bytes, or at the Content-Length when one is announced.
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
    BodySink sink;  // set: a download
};

// The connections of one transport: at most `width` at once, each kept open by a curl handle
// of its own between exchanges. An exchange runs on the thread that asks for it, from the
// request to the last body byte, so a download's bytes go from curl's buffer to its sink with
// no other thread in between; a caller finding every connection busy waits for one.
class CurlSession {
  public:
    explicit CurlSession(std::optional<std::filesystem::path> extraCaFile, std::size_t width = 4);
    ~CurlSession();
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    // Runs `job` until it ends, or until `deadline` (then `expired`).
    Outcome perform(Job job, Clock::time_point deadline);

    struct Connection;

  private:
    std::unique_ptr<Connection> acquire(Clock::time_point deadline);
    void release(std::unique_ptr<Connection> connection);

    std::optional<std::string> extraCaFile_;
    const std::size_t width_;

    std::mutex lock_;  // guards idle_ and made_
    std::condition_variable released_;
    std::vector<std::unique_ptr<Connection>> idle_;  // the most recently used last
    std::size_t made_ = 0;
};

}  // namespace pralo::net
