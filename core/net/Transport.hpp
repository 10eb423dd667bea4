#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rules/Approval.hpp"
#include "rules/Timing.hpp"

namespace pralo {

namespace net {
class CurlSession;
}

// An answer that `request` accepted (status 200 or 201).
struct Response {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // The field's value, names compared without regard to case; a field sent several times
    // reads as its values joined with ", ".
    std::optional<std::string> header(std::string_view name) const;
};

// Bodies held in memory stop here: far above the largest manifest the connector accepts.
inline constexpr std::size_t maxResponseBody = 64 * 1024 * 1024;

// The connection to the reporting server: one session with its own thread and connection pool
// (at most 4 connections per host), no redirects followed, no cookies kept or sent, TLS always
// verified against the system's trust. Every URL it contacts is the approved manifest URL with
// its last path segment replaced by `resource` ("manifest", "progress", "files/<id>"); the URL
// is parsed once, by curl, and must still name the approved scheme, host and port.
//
// Both operations block the calling thread and must not run on the main thread. Several threads
// may use one transport at once.
class Transport {
  public:
    // `extraCaFile` adds one more trusted certificate file (tests of HTTPS only).
    explicit Transport(const Timing& timing = {},
                       std::optional<std::filesystem::path> extraCaFile = {});
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // GET, or with a body a JSON POST carrying "Origin". `timeout` is the longest silence
    // (manifest: 20 s); the caller waits `timeout` plus a grace. Returns the answer for 200 and
    // 201; otherwise throws ConnectorError: "expired"/"http-<status>" for 401 and 403,
    // "download"/"http-<status>" for any other status, "download"/"request-network-<curl code>"
    // when no usable answer came (0 when the wait ran out first).
    Response request(const ApprovedManifest& manifest, std::string_view resource,
                     const std::optional<std::string>& body = std::nullopt,
                     std::optional<Seconds> timeout = std::nullopt);

    // Fetches one DICOM instance into `to`, which must not exist yet, and keeps it only when the
    // status is 200, the content type "application/dicom", "X-Dicom-MD5" a digest that matches
    // the file and "DICM" stands at byte 128. The verified file is left with mode 0600. On any
    // failure nothing it wrote is left at `to` and a ConnectorError says why; a file that was
    // already there fails it with "filesystem-17" and stays as it was.
    void download(const ApprovedManifest& manifest, std::string_view resource,
                  const std::filesystem::path& to);

    const Timing& timing() const { return timing_; }

  private:
    Timing timing_;
    std::unique_ptr<net::CurlSession> session_;
};

}  // namespace pralo
