#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rules/Timing.hpp"

namespace pralo::tools {

// How the server misbehaves for one transfer token or one instance. The default serves
// everything correctly.
struct Fault {
    enum class Digest { right, wrong, missing, malformed, upperCase };

    std::optional<int> status{};               // answer with this status instead of the resource
    std::optional<std::string> redirectTo{};   // answer 302 (or `status` when it is 3xx) to here
    Digest digest = Digest::right;             // the "X-Dicom-MD5" sent with an instance
    std::optional<std::string> contentType{};  // instead of the right one; "" sends it empty
    std::optional<std::size_t> truncateTo{};   // a complete answer of only the first bytes
    bool notDicom = false;  // the marker at byte 128 overwritten, the digest matching that
    Seconds delay{0};       // silence before the answer
    Seconds drip{0};        // pause before each piece of `dripPiece` bytes of the body
    std::size_t dripPiece = 1024;
    // The connection closes once the body reaches this byte of the file, whatever byte the
    // answer began at: a ranged answer starting at or past it sends its head and closes, so the
    // cut holds for every attempt (with fail-first=1, only the first answer is cut).
    std::optional<std::size_t> closeAfter{};
    std::size_t padding = 0;  // blanks after the body, sent chunked without a length
    bool endless = false;     // the body (of the status answer too) never ends, sent chunked
    std::optional<std::string> fileOf{};  // an instance answered with this other instance's file
    int failFirst = 0;       // only the first N requests misbehave (503 when nothing else is set)
    bool setsCookie = true;  // the manifest answer sets a session cookie

    // What an instance answer does with a request for one range of its bytes ("bytes=N-" or
    // "bytes=N-M"): by default a 206 of them with "bytes N-M/T", or a 416 when N lies past the
    // end; other forms of Range are ignored (a 200 of the whole), as a server may. These say how
    // the server treats ranges, not which requests fail, so they outlast `failFirst`.
    struct Ranges {
        bool ignored = false;                // a 200 of the whole body instead
        std::optional<std::size_t> total{};  // the 206 names this total instead of the file's
        bool wrongDigest = false;            // the 206 carries another "X-Dicom-MD5"
    };
    Ranges ranges{};
};

// Reads a fault from "switch[=value],..." as the command line writes it: status=N,
// redirect=URL, md5=wrong|missing|malformed|upper, content-type=TEXT, truncate=N, not-dicom,
// delay=SECONDS, drip=SECONDS, drip-piece=N, close-after=N, padding=N, endless, file-of=ID,
// fail-first=N, no-cookie, no-ranges, range-total=N, range-md5=wrong. Throws
// std::invalid_argument for anything else.
Fault parseFault(std::string_view text);

struct DemoServerOptions {
    std::filesystem::path root;  // <root>/<token>/manifest.json and <root>/<token>/files/<id>
    std::string host = "127.0.0.1";
    int port = 8080;  // 0 takes any free port
    // Both set: HTTPS with this certificate and key.
    std::optional<std::filesystem::path> certificate;
    std::optional<std::filesystem::path> privateKey;
    // Every accepted progress report is appended here as one JSON line.
    std::optional<std::filesystem::path> progressLog;
};

// One request as the server saw it.
struct LoggedRequest {
    std::string method;
    std::string path;
    int remotePort = 0;  // tells the client's connections apart
    std::vector<std::pair<std::string, std::string>> headers;

    // Names compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// The reporting server's stand-in: serves exams over the connector's server API, records the
// progress reports it receives and misbehaves on demand. Thread-safe; faults may change while
// it serves.
class DemoServer {
  public:
    explicit DemoServer(DemoServerOptions options);
    ~DemoServer();
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // Binds and starts serving on a thread of its own; throws std::runtime_error when it
    // cannot listen (or the certificate does not load).
    void start();
    // Ends delays and drips at once, closes the listener and waits for the server's threads.
    void stop();

    int port() const;
    std::string scheme() const;  // "http" or "https"
    std::string origin() const;  // "scheme://host:port"
    std::string manifestUrl(std::string_view token) const;
    // The reporting system's page of an exam: its pralo-osirix link, with the id "open-exam".
    std::string examPageUrl(std::string_view token) const;

    void setTokenFault(const std::string& token, Fault fault);
    void setInstanceFault(const std::string& id, Fault fault);     // wins over the token's
    void setManifestFault(const std::string& token, Fault fault);  // the manifest answer only
    void clearFaults();

    // Bodies of the progress reports accepted for a token, in arrival order.
    std::vector<std::string> reports(const std::string& token) const;
    std::vector<LoggedRequest> requests() const;
    // Answers written to the end (or to the client's going away), of any kind.
    std::size_t answered() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace pralo::tools
