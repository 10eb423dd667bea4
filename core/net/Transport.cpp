#include "net/Transport.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "net/CurlSession.hpp"
#include "net/DigestBeside.hpp"
#include "net/DiskRoom.hpp"
#include "net/Md5.hpp"
#include "net/TargetUrl.hpp"
#include "platform/ThreadChecker.hpp"
#include "rules/ConnectorError.hpp"

namespace pralo {

namespace {

using net::Clock;

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// Plain HTTP: approved only on the loopback interface, so never sent to a proxy.
bool plainHttp(const ApprovedManifest& manifest) {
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

[[noreturn]] void raise(Code code, std::string detail, std::string words = {}) {
    throw ConnectorError(code, std::move(detail), std::move(words));
}

// The log's words for a network failure: curl's own for its codes, ours for the two ways an
// exchange ends without one.
std::string networkWords(long number, bool expired = false) {
    if (expired) return "no complete answer by the deadline";
    if (number == 0) return "no HTTP status came back";
    return curl_easy_strerror(static_cast<CURLcode>(number));
}

[[noreturn]] void raiseDisk(int number) {
    raise(Code::download, numbered("filesystem-", number), errnoWords(number));
}

// Status and header fields of an instance answer; the failure they make, if any.
std::optional<ConnectorError> headFailure(long status, const net::Headers& headers) {
    std::string detail = numbered("download-http-", status);
    if (status == 401 || status == 403) return ConnectorError(Code::expired, detail);
    if (status != 200) return ConnectorError(Code::download, detail);
    // A 200 refused for its header fields: the log says which, since the status does not.
    if (!isDicomContentType(net::headerValue(headers, "Content-Type")))
        return ConnectorError(Code::download, detail, "its Content-Type is not application/dicom");
    const auto announced = net::headerValue(headers, "X-Dicom-MD5");
    if (!announced || !valid(*announced, patterns::md5))
        return ConnectorError(Code::download, detail, "no X-Dicom-MD5 of 32 hex digits");
    return std::nullopt;
}

// The answer of a request: refused unless 200 or 201.
std::optional<ConnectorError> requestFailure(long status) {
    if (status == 200 || status == 201) return std::nullopt;
    const bool refused = status == 401 || status == 403;
    return ConnectorError(refused ? Code::expired : Code::download, numbered("http-", status));
}

}  // namespace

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
    PRALO_ASSERT_THREAD(!onRegisteredMainThread(), "a network exchange on the main thread");
    const Seconds limit = timeout.value_or(timing_.manifestTimeout);
    const auto start = Clock::now();
    const auto network = [](long number, bool expired = false) {
        raise(Code::download, numbered("request-network-", number), networkWords(number, expired));
    };

    auto url = net::targetUrl(manifest, resource);
    if (!url) network(CURLE_URL_MALFORMAT);
    net::Job job;
    job.url = std::move(*url);
    job.direct = plainHttp(manifest);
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
    if (outcome.expired) network(0, true);
    if (outcome.refusedHead) throw *requestFailure(outcome.status);
    if (outcome.result != CURLE_OK) network(outcome.result);
    if (outcome.status == 0) network(0);
    if (const auto failure = requestFailure(outcome.status)) throw *failure;
    return Response{outcome.status, std::move(outcome.headers), std::move(outcome.body)};
}

FileIdentity Transport::download(const ApprovedManifest& manifest, std::string_view resource,
                                 const std::filesystem::path& to, const Proof& prove) {
    const auto folder =
        Folder::open(to.has_parent_path() ? to.parent_path() : std::filesystem::path("."));
    if (!folder) raiseDisk(folder.error().value());
    return download(manifest, resource, *folder, to.filename().string(), prove);
}

FileIdentity Transport::download(const ApprovedManifest& manifest, std::string_view resource,
                                 const Folder& folder, const std::string& name, const Proof& prove,
                                 PartialDownload* partial) {
    FileIdentity identity;
    File body = fetch(manifest, resource, folder, &name, prove, identity, partial);
    // Its bytes go to the disk before the name it is given later, where the platform's flush of
    // the whole file system does not see to that; the last write may fail only at the close.
    Result<void> kept = body.flushBeforeRename();
    if (const auto closed = body.close(); kept && !closed) kept = closed;
    if (!kept) {
        (void)folder.remove(name);
        raiseDisk(kept.error().value());
    }
    return identity;
}

File Transport::downloadUnnamed(const ApprovedManifest& manifest, std::string_view resource,
                                const Folder& folder, const Proof& prove,
                                PartialDownload* partial) {
    FileIdentity unused;
    return fetch(manifest, resource, folder, nullptr, prove, unused, partial);
}

namespace {

// What an answer to a request for the rest of a body does with the bytes kept.
enum class RangeAnswer {
    continues,  // a 206 of exactly the rest, of the same file
    whole,      // a 200: the body from its first byte, judged as any answer
    unusable,   // any other 206, or a 416: ask again for the whole
    refused,    // anything else, judged as any answer (its status fails it)
};

// The first answer, which a ranged one must repeat.
struct FirstAnswer {
    std::uint64_t kept;
    std::uint64_t total;
    std::string_view digest;
    std::string_view type;
};

RangeAnswer rangeAnswer(long status, const net::Headers& headers, const FirstAnswer& first) {
    if (status == 200) return RangeAnswer::whole;
    if (status == 416) return RangeAnswer::unusable;
    if (status != 206) return RangeAnswer::refused;
    const auto type = net::headerValue(headers, "Content-Type");
    const auto digest = net::headerValue(headers, "X-Dicom-MD5");
    const auto range = net::headerValue(headers, "Content-Range");
    const auto length = net::headerValue(headers, "Content-Length");
    const std::string expected = "bytes " + std::to_string(first.kept) + "-" +
                                 std::to_string(first.total - 1) + "/" +
                                 std::to_string(first.total);
    // The unit's name is case-blind; the numbers have one spelling.
    const bool same = type && *type == first.type && digest && lowered(*digest) == first.digest &&
                      range && lowered(*range) == expected &&
                      (!length || *length == std::to_string(first.total - first.kept));
    return same ? RangeAnswer::continues : RangeAnswer::unusable;
}

}  // namespace

File Transport::fetch(const ApprovedManifest& manifest, std::string_view resource,
                      const Folder& folder, const std::string* name, const Proof& prove,
                      FileIdentity& identity, PartialDownload* caller) {
    PRALO_ASSERT_THREAD(!onRegisteredMainThread(), "a network exchange on the main thread");
    const auto start = Clock::now();
    std::optional<PartialDownload> single;  // for a caller that keeps nothing between attempts
    PartialDownload& partial = caller != nullptr ? *caller : single.emplace();

    // The body streams into a file of its own, created owner-only in the folder held open once
    // the head was accepted: a refused answer writes nothing. A named file is never created over
    // another (one already there is left alone); an unnamed one has no name to take. Bytes go
    // from curl's buffer to the file as they arrive, and to the digest on this thread, or for a
    // large body on one beside it (`Timing::digestBesideFrom`), so hashing no longer waits for
    // the writes; the file is never read back for its digest.
    // What a cut answer kept stays for the caller's next attempt; anything else that fails goes.
    struct Unaccepted {
        const Folder& folder;
        const std::string* name;
        PartialDownload& partial;
        bool continued;  // the caller will continue what is kept
        bool accepted = false;
        ~Unaccepted() {
            if (accepted || (continued && partial.resumable())) return;
            const bool created = static_cast<bool>(partial.file_);
            partial.clear();
            if (name && created) (void)folder.remove(*name);
        }
    } unaccepted{folder, name, partial, caller != nullptr};

    for (;;) {
        const bool ranged = partial.resumable();
        if (ranged) {
            // The kept bytes end where the digest does: a write cut short past them goes.
            auto placed = partial.file_.resize(partial.kept_);
            if (placed) placed = partial.file_.seekTo(partial.kept_);
            if (!placed) raiseDisk(placed.error().value());
        }
        auto url = net::targetUrl(manifest, resource);
        if (!url)
            raise(Code::download, numbered("download-network-", CURLE_URL_MALFORMAT),
                  networkWords(CURLE_URL_MALFORMAT));
        net::Job job;
        job.url = std::move(*url);
        job.direct = plainHttp(manifest);
        job.idleLimit = timing_.downloadIdle;
        job.totalLimit = timing_.transferLimit;
        job.bodyCap = instanceCap_;
        if (ranged) job.headers = {"Range: bytes=" + std::to_string(partial.kept_) + "-"};
        const FirstAnswer first{partial.kept_, partial.total_, partial.announced_,
                                partial.contentType_};

        RangeAnswer taken = RangeAnswer::whole;
        bool headPassed = false;  // a whole answer's head was judged and passed at its first byte
        std::string announced;    // a whole answer's fields, the partial's once its body begins
        std::string type;
        job.acceptHead = [&](long status, const net::Headers& headers) {
            if (ranged) {
                taken = rangeAnswer(status, headers, first);
                if (taken == RangeAnswer::continues) return true;
                if (taken == RangeAnswer::unusable) return false;
            }
            if (headFailure(status, headers)) return false;
            announced = lowered(*net::headerValue(headers, "X-Dicom-MD5"));
            type = *net::headerValue(headers, "Content-Type");
            headPassed = true;
            return true;
        };

        net::DiskRoom room(folder, reserve_, claimLock_, claimed_);
        // A large body's digest runs beside the writes; it ends with the exchange, before
        // anything reads the digest or drops the bytes kept.
        std::optional<net::DigestBeside> beside;
        std::uint64_t answered = 0;  // body bytes of this answer written
        bool begun = false;
        bool told = false;     // the caller heard of the whole answer
        bool tooLong = false;  // a continuation past the first answer's total
        int diskFailure = 0;   // the errno that stopped the body, if the disk did
        job.sink = [&](std::string_view piece, std::optional<std::uint64_t> length) {
            try {  // nothing may be thrown through curl
                if (!begun) {
                    begun = true;
                    if (taken != RangeAnswer::continues) {
                        if (const auto over = partial.startOver(); !over) {
                            diskFailure = over.error().value();
                            return false;
                        }
                        partial.total_ = length.value_or(0);
                        partial.announced_ = std::move(announced);
                        partial.contentType_ = std::move(type);
                    }
                }
                if (taken == RangeAnswer::continues &&
                    piece.size() > partial.total_ - partial.kept_) {
                    tooLong = true;
                    return false;
                }
                // Room is claimed before the file is made: a body announced too long for the
                // disk leaves nothing at all.
                if (const auto claimed = room.claim(piece.size(), length); !claimed) {
                    diskFailure = claimed.error().value();
                    return false;
                }
                if (!partial.file_) {
                    auto made = name ? folder.createFile(*name) : folder.createUnnamedFile();
                    if (!made) {
                        diskFailure = made.error().value();
                        return false;
                    }
                    partial.file_ = std::move(*made);
                }
                if (!told && taken != RangeAnswer::continues && partial.onWhole) {
                    told = true;
                    partial.onWhole(
                        {partial.file_, partial.total_, partial.announced_, partial.contentType_});
                }
                // The disk, not the network, stops a body that cannot be written.
                if (const auto written = partial.file_.writeAll(piece); !written) {
                    diskFailure = written.error().value();
                    return false;
                }
                room.wrote(piece.size());
                answered += piece.size();
                if (!beside && std::max(length.value_or(0), answered) >= timing_.digestBesideFrom) {
                    try {
                        beside.emplace(partial.digest_);
                    } catch (const std::system_error&) {  // no thread to be had: inline, then
                    } catch (const std::bad_alloc&) {
                    }
                }
                if (beside) {
                    beside->feed(piece.data(), piece.size());
                } else {
                    partial.digest_.update(piece.data(), piece.size());
                }
                partial.kept_ += piece.size();
                if (partial.onBytes) partial.onBytes(partial.kept_, partial.total_);
                std::string& head = partial.head_;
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
        beside.reset();
        if (diskFailure) raiseDisk(diskFailure);
        if (outcome.expired) raise(Code::download, "download-network", networkWords(0, true));
        // An answer without a body byte was not judged yet.
        if (ranged && !begun && outcome.status != 0)
            taken = rangeAnswer(outcome.status, outcome.headers, first);
        if (ranged && taken == RangeAnswer::unusable) {
            // Not the rest of the same file: the whole of it, asked for at once, within the
            // same limits.
            const auto over = partial.startOver();
            partial.total_ = 0;
            if (!over) raiseDisk(over.error().value());
            continue;
        }
        if (tooLong)
            raise(Code::download, numbered("download-network-", CURLE_FILESIZE_EXCEEDED),
                  networkWords(CURLE_FILESIZE_EXCEEDED));
        if (outcome.refusedHead) throw *headFailure(outcome.status, outcome.headers);
        if (outcome.result != CURLE_OK || outcome.status == 0)
            raise(Code::download, numbered("download-network-", outcome.result),
                  networkWords(outcome.result));
        if (taken != RangeAnswer::continues && !headPassed) {
            if (const auto failure = headFailure(outcome.status, outcome.headers)) throw *failure;
            if (!begun) {  // a whole answer without a byte: nothing kept stands for it
                const auto over = partial.startOver();
                partial.total_ = 0;
                if (!over) raiseDisk(over.error().value());
                partial.announced_ = lowered(*net::headerValue(outcome.headers, "X-Dicom-MD5"));
            }
        }
        // A continuation without a length may end early: as a cut body, it is kept.
        if (partial.total_ > 0 && partial.kept_ != partial.total_)
            raise(Code::download, numbered("download-network-", CURLE_PARTIAL_FILE),
                  networkWords(CURLE_PARTIAL_FILE));
        break;
    }

    partial.total_ = partial.kept_;  // nothing is continued once the digest is ended
    try {
        prove(Received{partial.head_, partial.file_, partial.digest_.hex(), partial.announced_});
    } catch (const std::bad_alloc&) {
        raiseDisk(ENOMEM);
    }

    // The file was created owner-only; this keeps it so whatever the file system did (a default
    // ACL shows in the group bits).
    const auto owned = partial.file_.makeOwnerOnly();
    if (!owned) raiseDisk(owned.error().value());
    identity = owned->identity;
    unaccepted.accepted = true;
    File body = std::move(partial.file_);
    partial.clear();
    return body;
}

}  // namespace pralo
