#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rules/Timing.hpp"

namespace pralo::net {

using Clock = std::chrono::steady_clock;

// Header fields of one HTTP response, in arrival order, names as the server wrote them.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// What a finished exchange left behind.
struct Outcome {
    CURLcode result = CURLE_OK;
    long status = 0;  // 0 when no HTTP response arrived
    Headers headers;
    std::string body;  // requests only; downloads write to their file
    int writeError = 0;  // errno of a failed write into a download's file (a full disk, say)
};

// One exchange to run. A download writes its body to `fd`, a file the caller created; a request
// keeps at most `bodyCap` bytes of body in memory and fails beyond that.
struct Job {
    UrlHandle url;
    std::optional<std::string> postBody;
    std::vector<std::string> headers;  // "Name: value" lines of the caller's own
    Seconds idleLimit{120};            // longest silence, from the start until the last byte
    Seconds totalLimit{600};
    std::size_t bodyCap = 0;
    int fd = -1;
    std::filesystem::path file;  // where `fd` points, for the clean-up of an abandoned download
};

// The cell that one blocking call shares with the session's thread.
class Call {
  public:
    // Waits for the end of the exchange until `deadline`. True when it ended; the outcome and,
    // for a download, the file then belong to the caller. False when the deadline passed: the
    // call is abandoned, and a completion that comes later only closes and removes the file.
    bool wait(Clock::time_point deadline);
    Outcome& outcome() { return outcome_; }

  private:
    friend class CurlSession;
    void finish(Outcome outcome, int fd, const std::filesystem::path& file);

    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    bool abandoned_ = false;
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

  private:
    void run();
    void begin(std::unique_ptr<Transfer> transfer);
    void end(CURL* easy, CURLcode result);

    CURLM* multi_;
    std::optional<std::string> extraCaFile_;

    std::mutex lock_;  // guards queued_ and stopping_
    std::vector<std::unique_ptr<Transfer>> queued_;
    bool stopping_ = false;

    std::map<CURL*, std::unique_ptr<Transfer>> active_;  // the session's thread only
    std::thread thread_;
};

}  // namespace pralo::net
