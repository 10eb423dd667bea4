#include "net/Transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::optional<std::string> headerValue(const net::Headers& headers, std::string_view name) {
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

void removeQuietly(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

[[noreturn]] void raise(std::string_view code, std::string detail) {
    throw ConnectorError(std::string(code), std::move(detail));
}

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now; the errno of a failed close, or 0.
    int reset() {
        int failure = 0;
        if (fd_ >= 0 && ::close(fd_) != 0) failure = errno;
        fd_ = -1;
        return failure;
    }

  private:
    int fd_;
};

// Checks the body that was written: the marker among its first bytes, then
// the digest of all of them. Throws the detail of the first check that fails.
void verifyBody(std::string_view preamble, const std::string& digest,
                const std::string& announcedMd5) {
    if (preamble.size() < preambleEnd || preamble.substr(128, 4) != "DICM")
        raise(codes::download, "dicom-header");
    if (digest != lowered(announcedMd5)) raise(codes::download, "checksum");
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

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    return headerValue(headers, name);
}

Transport::Transport(const Timing& timing, std::optional<std::filesystem::path> extraCaFile)
    : timing_(timing), session_(std::make_unique<net::CurlSession>(std::move(extraCaFile))) {}

Transport::~Transport() = default;

Response Transport::request(const ApprovedManifest& manifest, std::string_view resource,
                            const std::optional<std::string>& body,
                            std::optional<Seconds> timeout) {
    const Seconds limit = timeout.value_or(timing_.manifestTimeout);
    const auto start = Clock::now();
    const auto network = [](long number) {
        raise(codes::download, numbered("request-network-", number));
    };

    net::Job job;
    job.url = targetUrl(manifest, resource);
    if (!job.url) network(CURLE_URL_MALFORMAT);
    job.idleLimit = limit;
    job.totalLimit = timing_.transferLimit;
    job.bodyCap = maxResponseBody;
    if (body) {
        job.postBody = *body;
        job.headers = {"Content-Type: application/json", "Origin: " + manifest.origin()};
    }

    auto call = session_->start(std::move(job));
    if (!call->wait(start + ticks(limit + timing_.requestGrace))) network(0);
    net::Outcome& outcome = call->outcome();
    if (outcome.result != CURLE_OK) network(outcome.result);
    if (outcome.status == 0) network(0);
    if (outcome.status == 200 || outcome.status == 201)
        return Response{outcome.status, std::move(outcome.headers), std::move(outcome.body)};
    const bool refused = outcome.status == 401 || outcome.status == 403;
    raise(refused ? codes::expired : codes::download, numbered("http-", outcome.status));
}

void Transport::download(const ApprovedManifest& manifest, std::string_view resource,
                         const std::filesystem::path& to) {
    const auto start = Clock::now();
    net::Job job;
    job.url = targetUrl(manifest, resource);
    if (!job.url) raise(codes::download, numbered("download-network-", CURLE_URL_MALFORMAT));

    // The body streams into the destination itself, created owner-only and never over another
    // file (one already there is left alone). This thread writes it and digests it as it
    // arrives, while the session's thread only receives: four downloads write and digest in
    // parallel, and the file is never read back for its digest.
    Descriptor body(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (body.get() < 0) raise(codes::download, numbered("filesystem-", errno));
    struct Unaccepted {  // whatever is thrown from here on, the file goes
        const std::filesystem::path& file;
        bool accepted = false;
        ~Unaccepted() {
            if (!accepted) removeQuietly(file);
        }
    } unaccepted{to};
    job.stream = true;
    job.idleLimit = timing_.downloadIdle;
    job.totalLimit = timing_.transferLimit;

    auto call = session_->start(std::move(job));
    const auto deadline = start + ticks(timing_.downloadWait);
    Md5 digest;
    std::string preamble;  // the first bytes written, where the "DICM" marker stands
    std::string piece;
    for (;;) {
        const auto next = call->take(piece, deadline);
        if (next == net::Call::Next::expired) raise(codes::download, "download-network");
        if (next == net::Call::Next::ended) break;
        // The disk, not the network, stops a body that cannot be written.
        if (const int failure = writeAll(body.get(), piece)) {
            call->abandon();
            raise(codes::download, numbered("filesystem-", failure));
        }
        digest.update(piece.data(), piece.size());
        if (preamble.size() < preambleEnd)
            preamble.append(piece, 0, std::min(piece.size(), preambleEnd - preamble.size()));
        piece.clear();
    }

    const net::Outcome& outcome = call->outcome();
    if (outcome.result != CURLE_OK || outcome.status == 0)
        raise(codes::download, numbered("download-network-", outcome.result));
    std::string detail = numbered("download-http-", outcome.status);
    if (outcome.status == 401 || outcome.status == 403) raise(codes::expired, detail);
    if (outcome.status != 200) raise(codes::download, detail);
    if (!isDicomContentType(headerValue(outcome.headers, "Content-Type")))
        raise(codes::download, detail);
    const auto announced = headerValue(outcome.headers, "X-Dicom-MD5");
    if (!announced || !valid(*announced, patterns::md5)) raise(codes::download, detail);

    // The descriptor was created owner-only; this keeps it so whatever the file system did.
    if (::fchmod(body.get(), 0600) != 0) raise(codes::download, numbered("filesystem-", errno));
    if (const int failure = body.reset()) raise(codes::download, numbered("filesystem-", failure));
    try {
        verifyBody(preamble, digest.hex(), *announced);
    } catch (const std::bad_alloc&) {
        raise(codes::download, numbered("filesystem-", ENOMEM));
    }
    unaccepted.accepted = true;
}

}  // namespace pralo
