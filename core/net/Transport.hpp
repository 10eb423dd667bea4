#pragma once

#include <atomic>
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

#include "net/PartialDownload.hpp"
#include "platform/Folder.hpp"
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
};

// Bodies held in memory stop here. The largest manifest the connector accepts (50000 instances
// with 64-character ids and long UIDs) takes about 12 MiB.
inline constexpr std::size_t maxResponseBody = 16 * 1024 * 1024;
// An instance stops here when its answer announces no length: far above any real DICOM instance
// (the largest multi-frame studies stay below 2 GiB), yet a server that never ends a body cannot
// fill the disk that holds the viewer's database.
inline constexpr std::uint64_t maxInstanceBytes = std::uint64_t{4} << 30;
// Free space an instance download leaves on the disk it writes to, the disk of the viewer's
// database (the staging folder lies beside INCOMING.noindex): room for the viewer to go on
// importing and indexing (its database, journal and thumbnails grow by tens of MiB for a large
// study) when a server sends without end; a small share of any disk that holds a viewer's images,
// so a download that fits is not turned away. `Timing::diskReserve` replaces it.
inline constexpr std::uint64_t diskReserve = std::uint64_t{256} << 20;
// What a download received once the answer ended well, for the caller to prove.
struct Received {
    std::string_view head;        // the body's first bytes, up to `keptHeadBytes`
    const File& file;             // the file, open for reading
    std::string digest;           // MD5 of every byte written, in lower-case hex
    std::string announcedDigest;  // the answer's "X-Dicom-MD5", in lower case
};
// Decides whether a download is kept: throws ConnectorError to refuse the file. The transport
// checks the answer's status and fields; what the bytes must be is the caller's to say.
using Proof = std::function<void(const Received&)>;

// The connection to the reporting server: at most 4 connections, each exchange run on the
// calling thread over one of them (kept open between exchanges), no redirects followed, no
// cookies kept or sent, TLS always verified against the system's trust. Every URL it contacts is
// the approved manifest URL with its last path segment replaced by `resource` ("manifest",
// "progress", "files/<id>"), handed to curl part by part (`net::targetUrl`): curl parses no text
// of ours and reaches the approved scheme, host and port.
//
// Both operations block the calling thread and must not run on the main thread. Several threads
// may use one transport at once.
class Transport {
  public:
    // `extraCaFile` adds one more trusted certificate file (tests of HTTPS only); `instanceCap`
    // bounds an instance whose answer announces no length.
    explicit Transport(const Timing& timing = {},
                       std::optional<std::filesystem::path> extraCaFile = {},
                       std::uint64_t instanceCap = maxInstanceBytes);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // GET, or with a body a JSON POST carrying "Origin". `timeout` is the longest silence
    // (manifest: `Timing::manifestTimeout`); the caller waits `timeout` plus a grace. Returns the
    // answer for 200 and 201; otherwise throws ConnectorError: "expired"/"http-<status>" for 401
    // and 403, "download"/"http-<status>" for any other status (judged before its body is read),
    // "download"/"request-network-<curl code>" when no usable answer came (0 when the wait ran
    // out first; 63 for a body over `maxResponseBody`).
    Response request(const ApprovedManifest& manifest, std::string_view resource,
                     const std::optional<std::string>& body = std::nullopt,
                     std::optional<Seconds> timeout = std::nullopt);

    // Fetches one DICOM instance into a new file `name` of `folder` and keeps it only when the
    // status is 200, the content type "application/dicom", "X-Dicom-MD5" a well-formed digest,
    // and `prove` accepts what arrived (the bytes' own digest beside it among them). Status and
    // header fields are judged before a byte is written: a refused answer leaves no file. No
    // more is written than a Content-Length announces (or `instanceCap` without one): more
    // fails with "download-network-63". Nor does a body take the free space of the folder's
    // file system below the reserve (`diskReserve`): one that would fails with "filesystem-28"
    // (ENOSPC) as on a full disk, before its first byte when its announced length cannot fit.
    // The verified file is left with mode 0600; its identity is returned so a later rename can
    // be bound to it. On any failure nothing it wrote is left and a ConnectorError says why; a
    // file that was already there fails it with "filesystem-17" and stays as it was.
    //
    // With `partial`, an answer that stops after some of its bytes leaves them there (the file
    // too, under `name` unless the caller renamed it) and the next call asks for the rest. It takes
    // only a 206 whose Content-Range continues exactly at the bytes kept with the first answer's
    // total, and whose "X-Dicom-MD5" and content type are the first answer's; a 200 is taken from
    // its first byte (the kept bytes dropped), and any other 206, or a 416, is dropped for a
    // request of the whole made at once. The proof sees every byte, the kept ones included. The
    // time limits and the disk room are those of the call: a resumed one claims only the bytes
    // still to come.
    FileIdentity download(const ApprovedManifest& manifest, std::string_view resource,
                          const Folder& folder, const std::string& name, const Proof& prove,
                          PartialDownload* partial = nullptr);
    // The same into a file without a name in `folder`, returned open for the caller to link where
    // it belongs (`Folder::link`); dropped without a link, it leaves nothing anywhere. Fails with
    // "filesystem-95" where the folder's file system has no unnamed files.
    File downloadUnnamed(const ApprovedManifest& manifest, std::string_view resource,
                         const Folder& folder, const Proof& prove,
                         PartialDownload* partial = nullptr);
    // The same into `to`, whose folder is opened for this call.
    FileIdentity download(const ApprovedManifest& manifest, std::string_view resource,
                          const std::filesystem::path& to, const Proof& prove);

    const Timing& timing() const { return timing_; }

  private:
    // Either download: into `name` when given, else into an unnamed file; `identity` is the
    // file's.
    File fetch(const ApprovedManifest& manifest, std::string_view resource, const Folder& folder,
               const std::string* name, const Proof& prove, FileIdentity& identity,
               PartialDownload* partial);

    Timing timing_;
    std::uint64_t instanceCap_;
    std::uint64_t reserve_;
    // Room above the reserve that downloads claimed and have not written yet; claims are made
    // one at a time.
    std::mutex claimLock_;
    std::atomic<std::uint64_t> claimed_{0};
    std::unique_ptr<net::CurlSession> session_;
};

}  // namespace pralo
