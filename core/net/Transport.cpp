#include "net/Transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "net/CurlSession.hpp"
#include "net/Md5.hpp"
#include "rules/ConnectorError.hpp"

namespace pralo {

namespace {

using net::Clock;

constexpr std::size_t preambleEnd = 132;  // "DICM" stands at bytes 128 to 131

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

// The URL of a resource beside the approved manifest, parsed by curl itself and handed to curl
// as that parse, so no second parser can read a different destination into it. Null when curl
// would not reach exactly the approved scheme, host, port and the intended path.
net::UrlHandle targetUrl(const ApprovedManifest& manifest, std::string_view resource) {
    if (manifest.scheme != "https" && manifest.scheme != "http") return {};
    const std::string text = manifest.sibling(resource);
    const std::string origin = manifest.origin();
    net::UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
    const int defaultPort = manifest.scheme == "https" ? 443 : 80;
    const bool same =
        urlPart(url.get(), CURLUPART_SCHEME) == manifest.scheme &&
        urlPart(url.get(), CURLUPART_HOST) == manifest.host &&
        urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) ==
            std::to_string(manifest.port.value_or(defaultPort)) &&
        !urlPart(url.get(), CURLUPART_USER) && !urlPart(url.get(), CURLUPART_PASSWORD) &&
        !urlPart(url.get(), CURLUPART_OPTIONS) && !urlPart(url.get(), CURLUPART_QUERY) &&
        !urlPart(url.get(), CURLUPART_FRAGMENT) &&
        urlPart(url.get(), CURLUPART_PATH) == text.substr(origin.size());
    if (!same) return {};
    return url;
}

// The only plain-HTTP manifests approved are on the loopback interface: never sent to a proxy.
bool isLoopback(const ApprovedManifest& manifest) {
    return manifest.scheme == "http";
}

Clock::duration ticks(Seconds seconds) {
    return std::chrono::duration_cast<Clock::duration>(seconds);
}

// The first piece of the content type before any ";", empty pieces skipped, in lower case; no
// blanks are trimmed, so "application/dicom ;..." is refused.
bool isDicomContentType(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string_view rest(*value);
    while (!rest.empty()) {
        const auto semicolon = rest.find(';');
        const std::string_view piece = rest.substr(0, semicolon);
        if (!piece.empty()) return lowered(piece) == "application/dicom";
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
    }
    return false;
}

[[noreturn]] void raise(Code code, std::string detail) {
    throw ConnectorError(code, std::move(detail));
}

// Status and header fields of an instance answer; the failure they make, if any.
std::optional<ConnectorError> headFailure(long status, const net::Headers& headers) {
    std::string detail = numbered("download-http-", status);
    if (status == 401 || status == 403) return ConnectorError(Code::expired, detail);
    if (status != 200 || !isDicomContentType(net::headerValue(headers, "Content-Type")))
        return ConnectorError(Code::download, detail);
    const auto announced = net::headerValue(headers, "X-Dicom-MD5");
    if (!announced || !valid(*announced, patterns::md5))
        return ConnectorError(Code::download, detail);
    return std::nullopt;
}

// The answer of a request: refused unless 200 or 201.
std::optional<ConnectorError> requestFailure(long status) {
    if (status == 200 || status == 201) return std::nullopt;
    const bool refused = status == 401 || status == 403;
    return ConnectorError(refused ? Code::expired : Code::download, numbered("http-", status));
}

// Writes all of `bytes`; the errno of a failure.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Room above the reserve on the file system one download writes to. The download claims room
// before it writes into it, and what the transport's downloads claimed and have not written yet
// counts as taken: four downloads at once never take the free space below the reserve between
// them. A claim is the whole announced length, or without one a quarter of the room left (at
// least the piece at hand), so a file usually costs one fstatvfs, and a body without end only a
// few more as the room shrinks; none is made per write.
class Room {
  public:
    Room(int fd, std::uint64_t reserve, std::mutex& lock, std::atomic<std::uint64_t>& claimed)
        : fd_(fd), reserve_(reserve), lock_(lock), claimed_(claimed) {}
    ~Room() { claimed_ -= left_; }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    // Before `bytes` more are written (`length`: the whole body, when announced): 0, ENOSPC
    // when they would take the free space below the reserve, or the errno of fstatvfs.
    int claim(std::uint64_t bytes, std::optional<std::uint64_t> length) {
        if (reserve_ == 0 || bytes <= left_) return 0;
        std::lock_guard guard(lock_);
        claimed_ -= left_;
        left_ = 0;
        // Read before the free space: a write that ends meanwhile is counted twice, never missed.
        const std::uint64_t others = claimed_.load();
        struct statvfs disk {};
        if (::fstatvfs(fd_, &disk) != 0) return errno;
        if (disk.f_blocks == 0) {  // a file system that tells nothing of its size keeps none
            reserve_ = 0;
            return 0;
        }
        std::uint64_t free = 0;
        if (__builtin_mul_overflow(std::uint64_t{disk.f_bavail}, std::uint64_t{disk.f_frsize},
                                   &free))
            free = UINT64_MAX;
        const std::uint64_t room =
            free > others && free - others > reserve_ ? free - others - reserve_ : 0;
        const std::uint64_t rest = length && *length > written_ ? *length - written_ : 0;
        const std::uint64_t needed = std::max(bytes, rest);
        if (room < needed) return ENOSPC;
        left_ = length ? needed : std::max(needed, room / 4);
        claimed_ += left_;
        return 0;
    }

    // After `bytes` were written: the free space counts them now.
    void wrote(std::uint64_t bytes) {
        written_ += bytes;
        if (reserve_ == 0) return;
        left_ -= bytes;
        claimed_ -= bytes;
    }

  private:
    int fd_;
    std::uint64_t reserve_;
    std::mutex& lock_;
    std::atomic<std::uint64_t>& claimed_;
    std::uint64_t left_ = 0;  // claimed by this download, not yet written
    std::uint64_t written_ = 0;
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    return net::headerValue(headers, name);
}

Transport::Transport(const Timing& timing, std::optional<std::filesystem::path> extraCaFile,
                     std::uint64_t instanceCap)
    : timing_(timing),
      instanceCap_(instanceCap),
      reserve_(timing.diskReserve.value_or(diskReserve)),
      session_(std::make_unique<net::CurlSession>(std::move(extraCaFile))) {}

Transport::~Transport() = default;

Response Transport::request(const ApprovedManifest& manifest, std::string_view resource,
                            const std::optional<std::string>& body,
                            std::optional<Seconds> timeout) {
    const Seconds limit = timeout.value_or(timing_.manifestTimeout);
    const auto start = Clock::now();
    const auto network = [](long number) {
        raise(Code::download, numbered("request-network-", number));
    };

    net::Job job;
    job.url = targetUrl(manifest, resource);
    if (!job.url) network(CURLE_URL_MALFORMAT);
    job.direct = isLoopback(manifest);
    job.idleLimit = limit;
    job.totalLimit = timing_.transferLimit;
    job.bodyCap = maxResponseBody;
    job.acceptHead = [](long status, const net::Headers&) { return !requestFailure(status); };
    if (body) {
        job.postBody = *body;
        job.headers = {"Content-Type: application/json", "Origin: " + manifest.origin()};
    }

    net::Outcome outcome =
        session_->perform(std::move(job), start + ticks(limit + timing_.requestGrace));
    if (outcome.expired) network(0);
    if (outcome.refusedHead) throw *requestFailure(outcome.status);
    if (outcome.result != CURLE_OK) network(outcome.result);
    if (outcome.status == 0) network(0);
    if (const auto failure = requestFailure(outcome.status)) throw *failure;
    return Response{outcome.status, std::move(outcome.headers), std::move(outcome.body)};
}

FileIdentity Transport::download(const ApprovedManifest& manifest, std::string_view resource,
                                 const std::filesystem::path& to, const Proof& prove) {
    std::error_code error;
    const Folder folder =
        Folder::open(to.has_parent_path() ? to.parent_path() : std::filesystem::path("."), error);
    if (error) raise(Code::download, numbered("filesystem-", error.value()));
    return download(manifest, resource, folder, to.filename().string(), prove);
}

FileIdentity Transport::download(const ApprovedManifest& manifest, std::string_view resource,
                                 const Folder& folder, const std::string& name,
                                 const Proof& prove) {
    FileIdentity identity;
    Descriptor body = fetch(manifest, resource, folder, &name, prove, identity);
    if (const int failure = body.reset()) {
        ::unlinkat(folder.fd(), name.c_str(), 0);
        raise(Code::download, numbered("filesystem-", failure));
    }
    return identity;
}

Descriptor Transport::downloadUnnamed(const ApprovedManifest& manifest, std::string_view resource,
                                      const Folder& folder, const Proof& prove) {
    FileIdentity unused;
    return fetch(manifest, resource, folder, nullptr, prove, unused);
}

Descriptor Transport::fetch(const ApprovedManifest& manifest, std::string_view resource,
                            const Folder& folder, const std::string* name, const Proof& prove,
                            FileIdentity& identity) {
    const auto start = Clock::now();
    net::Job job;
    job.url = targetUrl(manifest, resource);
    if (!job.url) raise(Code::download, numbered("download-network-", CURLE_URL_MALFORMAT));
    job.direct = isLoopback(manifest);
    job.idleLimit = timing_.downloadIdle;
    job.totalLimit = timing_.transferLimit;
    job.bodyCap = instanceCap_;
    job.acceptHead = [](long status, const net::Headers& headers) {
        return !headFailure(status, headers);
    };

    // The body streams into a file of its own, created owner-only in the folder held open once
    // the head was accepted: a refused answer writes nothing. A named file is never created over
    // another (one already there is left alone); an unnamed one has no name to take. Bytes go
    // from curl's buffer to the file and the digest on this thread as they arrive, so four
    // callers download and verify in parallel and the file is never read back for its digest.
    Descriptor body;
    struct Unaccepted {  // whatever is thrown once a named file exists, it goes
        const Folder& folder;
        const std::string* name;
        bool created = false;
        bool accepted = false;
        ~Unaccepted() {
            if (name && created && !accepted) ::unlinkat(folder.fd(), name->c_str(), 0);
        }
    } unaccepted{folder, name};

    Room room(folder.fd(), reserve_, claimLock_, claimed_);
    Md5 digest;
    std::string head;     // the first bytes written: the marker and the header stand there
    int diskFailure = 0;  // the errno that stopped the body, if the disk did
    job.sink = [&](std::string_view piece, std::optional<std::uint64_t> length) {
        try {  // nothing may be thrown through curl
            // Room is claimed before the file is made: a body announced too long for the disk
            // leaves nothing at all.
            if ((diskFailure = room.claim(piece.size(), length))) return false;
            if (!unaccepted.created) {
                if (name) {
                    body.adopt(::openat(folder.fd(), name->c_str(),
                                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                    if (body.get() < 0) diskFailure = errno;
                } else {
                    std::error_code error;
                    body = createUnnamedFile(folder, error);
                    diskFailure = error.value();
                }
                if (diskFailure) return false;
                unaccepted.created = true;
            }
            // The disk, not the network, stops a body that cannot be written.
            if ((diskFailure = writeAll(body.get(), piece))) return false;
            room.wrote(piece.size());
            digest.update(piece.data(), piece.size());
            if (head.size() < keptHeadBytes)
                head.append(piece.data(), std::min(piece.size(), keptHeadBytes - head.size()));
            return true;
        } catch (const std::bad_alloc&) {
            diskFailure = ENOMEM;
            return false;
        }
    };

    const net::Outcome outcome =
        session_->perform(std::move(job), start + ticks(timing_.downloadWait));
    if (diskFailure) raise(Code::download, numbered("filesystem-", diskFailure));
    if (outcome.expired) raise(Code::download, "download-network");
    if (outcome.refusedHead) throw *headFailure(outcome.status, outcome.headers);
    if (outcome.result != CURLE_OK || outcome.status == 0)
        raise(Code::download, numbered("download-network-", outcome.result));
    if (const auto failure = headFailure(outcome.status, outcome.headers)) throw *failure;

    try {
        if (head.size() < preambleEnd || head.compare(128, 4, "DICM") != 0)
            raise(Code::download, "dicom-header");
        if (digest.hex() != lowered(*net::headerValue(outcome.headers, "X-Dicom-MD5")))
            raise(Code::download, "checksum");
        if (prove) prove(head, body.get());
    } catch (const std::bad_alloc&) {
        raise(Code::download, numbered("filesystem-", ENOMEM));
    }

    // The file was created owner-only; this keeps it so whatever the file system did (a default
    // ACL shows in the group bits). Changing a mode that is already right would cost an inode
    // write per image.
    struct stat info {};
    if (::fstat(body.get(), &info) != 0) raise(Code::download, numbered("filesystem-", errno));
    if ((info.st_mode & 07777) != 0600 && ::fchmod(body.get(), 0600) != 0)
        raise(Code::download, numbered("filesystem-", errno));
    identity = FileIdentity{info.st_dev, info.st_ino};
    unaccepted.accepted = true;
    return body;
}

}  // namespace pralo
