/*
 * Serves exam manifests, instance files and a small exam page from a folder over HTTP or HTTPS,
 * takes progress reports, and misbehaves on request. A request is logged before routing, then its
 * handler asks faultFor() for the switches in force, lets answeredByFault() finish the simple
 * cases, and otherwise builds a BodyPlan that httplib drains piece by piece. Handlers run on
 * httplib's pool threads and share one State with the caller's thread, guarded by its mutex.
 * stop() raises a flag that wakes sleeping handlers, so that joining the listening thread doesn't
 * wait out a delay.
 */
#include "demo-server/DemoServer.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <utility>

#include "net/Md5.hpp"

namespace pralo::tools {

namespace {

// The piece size for bodies sent without a drip, and for endless ones.
constexpr std::size_t plainPiece = 256 * 1024;
// Captured as the first match and joined to the root folder as a path component; the alphabet has
// no dot or slash, so a token names just one folder level.
constexpr std::string_view tokenPattern = "([A-Za-z0-9_-]{43})";
// The second match of the files route. The file-of switch checks for the same length and alphabet.
constexpr std::string_view idPattern = "([a-fA-F0-9-]{20,64})";

// Compares header names without regard to case. The casts matter because std::tolower is undefined
// for negative char values.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// True when the fault does more than count requests.
bool misbehaves(const Fault& f) {
    // The range switches, the cookie switch and the drip piece are left out on purpose of this
    // list: a fail-first fault with nothing but those still answers 503 while it counts.
    return f.status || f.redirectTo || f.digest != Fault::Digest::right || f.contentType ||
           f.truncateTo || f.notDicom || f.delay > Seconds(0) || f.drip > Seconds(0) ||
           f.closeAfter || f.padding > 0 || f.endless || f.fileOf;
}

// Takes digits alone, so a sign, a blank or an empty value throws instead of being read as some
// number.
std::size_t parseCount(std::string_view name, std::string_view value) {
    std::size_t count = 0;
    if (value.empty())
        throw std::invalid_argument("fault: " + std::string(name) + " needs a number");
    for (char c : value) {
        if (c < '0' || c > '9')
            throw std::invalid_argument("fault: " + std::string(name) + " needs a number");
        count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    return count;
}

// std::stod stops at the first character it can't use, so `used` has to reach the end: "1.5"
// passes, "2s" stops after one character and is refused. Its own exceptions are swallowed so that
// each bad value ends in the same invalid_argument.
Seconds parseSeconds(std::string_view name, std::string_view value) {
    try {
        std::size_t used = 0;
        const double seconds = std::stod(std::string(value), &used);
        if (used == value.size() && seconds >= 0) return Seconds(seconds);
    } catch (const std::exception&) {
    }
    throw std::invalid_argument("fault: " + std::string(name) + " needs seconds");
}

}  // namespace

// Reads a comma-separated list such as "status=503,fail-first=2". Empty items are skipped, a
// repeated switch takes its last value, and an unknown one throws. There is no escaping, so a
// value can't hold a comma.
Fault parseFault(std::string_view text) {
    Fault fault;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        // Splitting at the first '=' keeps later ones in the value, as in "redirect=/a?b=c". A
        // switch without '=' gets an empty value, which the number switches refuse.
        const auto equals = item.find('=');
        const std::string_view name = item.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1);
        if (name == "status") {
            fault.status = static_cast<int>(parseCount(name, value));
        } else if (name == "redirect") {
            fault.redirectTo = std::string(value);
        } else if (name == "md5") {
            if (value == "wrong")
                fault.digest = Fault::Digest::wrong;
            else if (value == "missing")
                fault.digest = Fault::Digest::missing;
            else if (value == "malformed")
                fault.digest = Fault::Digest::malformed;
            else if (value == "upper")
                fault.digest = Fault::Digest::upperCase;
            else
                throw std::invalid_argument("fault: md5 is wrong, missing, malformed or upper");
        } else if (name == "content-type") {
            fault.contentType = std::string(value);
        } else if (name == "truncate") {
            fault.truncateTo = parseCount(name, value);
        } else if (name == "not-dicom") {
            fault.notDicom = true;
        } else if (name == "delay") {
            fault.delay = parseSeconds(name, value);
        } else if (name == "drip") {
            fault.drip = parseSeconds(name, value);
        } else if (name == "drip-piece") {
            // A piece of 0 bytes would never move the body forward, so the least is 1. The size
            // takes effect together with drip alone.
            fault.dripPiece = std::max<std::size_t>(1, parseCount(name, value));
        } else if (name == "close-after") {
            fault.closeAfter = parseCount(name, value);
        } else if (name == "padding") {
            fault.padding = parseCount(name, value);
        } else if (name == "endless") {
            fault.endless = true;
        } else if (name == "file-of") {
            // The value becomes a file name below the token's folder, so it is held to the form
            // that the files route asks of an id.
            if (value.size() < 20 || value.size() > 64 ||
                value.find_first_not_of("0123456789abcdefABCDEF-") != std::string_view::npos)
                throw std::invalid_argument("fault: file-of needs an instance id");
            fault.fileOf = std::string(value);
        } else if (name == "fail-first") {
            // Combined with other switches, they apply to the first requests only; alone, those
            // requests get 503.
            fault.failFirst = static_cast<int>(parseCount(name, value));
        } else if (name == "no-cookie") {
            fault.setsCookie = false;
        } else if (name == "no-ranges") {
            fault.ranges.ignored = true;
        } else if (name == "range-total") {
            fault.ranges.total = parseCount(name, value);
        } else if (name == "range-md5") {
            if (value != "wrong") throw std::invalid_argument("fault: range-md5 is wrong");
            fault.ranges.wrongDigest = true;
        } else {
            throw std::invalid_argument("fault: unknown switch '" + std::string(name) + "'");
        }
    }
    return fault;
}

// Returns the first field of that name; later ones of the same name are reachable through
// `headers`.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (sameName(field, name)) return value;
    return std::nullopt;
}

// Everything the handlers and the owner share. The options, the server and the port are set before
// the listening thread starts, which is why handlers read them without the lock.
struct DemoServer::State {
    DemoServerOptions options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex lock;  // everything below
    std::condition_variable stopped;
    // Set by stop() and not cleared again, so one object serves for a single run.
    bool stopping = false;
    std::map<std::string, Fault> tokenFaults;
    std::map<std::string, Fault> instanceFaults;
    std::map<std::string, Fault> manifestFaults;
    // Keys carry a prefix, "token/", "instance/" or "manifest/", so equal strings from different
    // maps are counted apart.
    std::map<std::string, int> seen;  // requests per fault, for fail-first
    std::map<std::string, std::vector<std::string>> reports;
    std::vector<LoggedRequest> requests;
    std::size_t answered = 0;
    struct Digest {
        off_t size;
        std::int64_t modified;
        std::string md5;
    };
    // Keyed by file path. An entry holds as long as the file's size and modification time stay the
    // same.
    std::map<std::string, Digest> digests;
    // Separate from `lock`, so that writing the progress log doesn't hold up the other handlers.
    std::mutex logLock;

    // Sleeps, unless the server stops meanwhile; true when it stopped.
    bool pause(Seconds duration) {
        // The wait gives up the lock while it sleeps, so other requests go on. The predicate also
        // covers a stop that came before the wait began.
        std::unique_lock guard(lock);
        return stopped.wait_for(guard, duration, [this] { return stopping; });
    }

    // Picks the fault for one request: a manifest or instance fault wins over the token's, and the
    // two aren't merged. Returns a copy, since the maps may change once the lock is gone.
    Fault faultFor(const std::string& token, const std::string* id, bool manifest = false) {
        std::lock_guard guard(lock);
        const Fault* found = nullptr;
        std::string key;
        if (manifest) {
            if (auto it = manifestFaults.find(token); it != manifestFaults.end()) {
                found = &it->second;
                key = "manifest/" + token;
            }
        }
        if (id != nullptr) {
            if (auto it = instanceFaults.find(*id); it != instanceFaults.end()) {
                found = &it->second;
                key = "instance/" + *id;
            }
        }
        if (found == nullptr) {
            if (auto it = tokenFaults.find(token); it != tokenFaults.end()) {
                found = &it->second;
                key = "token/" + token;
            }
        }
        if (found == nullptr) return {};
        Fault fault = *found;
        if (fault.failFirst > 0) {
            // With fail-first=2, requests 1 and 2 raise the count to 1 and 2 and get the fault;
            // the third raises it to 3 and gets a plain answer. The range switches stay in force
            // after that. A token's count is shared by all requests that fall back to the token's
            // fault.
            if (++seen[key] > fault.failFirst) return Fault{.ranges = fault.ranges};
            if (!misbehaves(fault)) fault.status = 503;
        }
        return fault;
    }

    // Blanks in pieces until the server stops or the client goes.
    void sendEndless(httplib::Response& res, const std::string& type) {
        // Chunked, because an endless body has no length to announce. Returning false breaks the
        // answer off.
        res.set_chunked_content_provider(type, [this](std::size_t, httplib::DataSink& sink) {
            static const std::string blanks(plainPiece, ' ');
            {
                // The lock is released before the write, which can block for as long as the client
                // doesn't read.
                std::lock_guard guard(lock);
                if (stopping) return false;
            }
            return sink.write(blanks.data(), blanks.size());
        });
    }

    // Status, redirect and delay switches; true when the fault has answered.
    bool answeredByFault(const Fault& fault, httplib::Response& res) {
        // The delay comes first, so it can be joined with any other switch; on its own it falls
        // through to the normal answer. A pause cut short means that the server is stopping.
        if (fault.delay > Seconds(0) && pause(fault.delay)) {
            res.status = 503;
            return true;
        }
        if (fault.redirectTo) {
            // A redirect needs a 3xx status: "status=301,redirect=/x" sends 301, while status=500
            // beside a redirect gives way to 302.
            const int status =
                fault.status && *fault.status >= 300 && *fault.status < 400 ? *fault.status : 302;
            res.set_redirect(*fault.redirectTo, status);
            return true;
        }
        if (fault.status) {
            res.status = *fault.status;
            if (fault.endless) {
                // Informational answers, 204 and 304 carry no body in HTTP, so they get none here.
                sendEndless(res, fault.contentType.value_or("text/html"));
            } else if (*fault.status >= 200 && *fault.status != 204 && *fault.status != 304)
                res.set_content("demo-server: fault " + std::to_string(*fault.status) + "\n",
                                "text/plain");
            return true;
        }
        return false;
    }

    // Gives the digest of the whole file as hex, or an empty string on failure. Hashing runs
    // outside the lock; two requests for the same new file may both hash it and store equal
    // entries.
    std::string md5OfFile(const std::filesystem::path& file, int fd, const struct stat& info) {
        // Nanoseconds, so that a file rewritten within the same second with the same size still
        // counts as changed where the file system records such times.
        const std::int64_t modified =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        {
            std::lock_guard guard(lock);
            auto found = digests.find(file.string());
            if (found != digests.end() && found->second.size == info.st_size &&
                found->second.modified == modified)
                return found->second.md5;
        }
        // A duplicated descriptor shares its offset with the original, so rewinding `fd` rewinds
        // the copy too. The plan's own reads name their offset and aren't disturbed.
        if (::lseek(fd, 0, SEEK_SET) != 0) return {};
        const pralo::File reading{pralo::Descriptor(::dup(fd))};  // the plan keeps its own
        if (!reading) return {};
        const auto md5 = pralo::md5OfFile(reading);
        if (!md5) return {};
        std::lock_guard guard(lock);
        digests[file.string()] = Digest{info.st_size, modified, *md5};
        return *md5;
    }

    void serveManifest(const httplib::Request& req, httplib::Response& res);
    void serveInstance(const httplib::Request& req, httplib::Response& res);
    void acceptProgress(const httplib::Request& req, httplib::Response& res);
    void serveExamPage(const httplib::Request& req, httplib::Response& res);

    // Needs the bound port, so it is right once start() has returned. Asks for both certificate
    // and key, the same test by which start() chooses HTTPS.
    std::string origin() const {
        return std::string(options.certificate && options.privateKey ? "https" : "http") + "://" +
               options.host + ":" + std::to_string(port);
    }
};

namespace {

// The bytes of one answer body and how to send them.
struct BodyPlan {
    // Used to sleep between dripped pieces and to notice a stop.
    DemoServer::State* state = nullptr;
    std::string bytes;  // the source when `fd` is -1
    int fd = -1;
    // Counted after truncation and without padding. Offsets from here on are answered with blanks.
    std::size_t size = 0;  // source bytes a whole answer sends
    // A ranged answer's first source byte, and the end of its bytes (the whole's when unset).
    std::size_t first = 0;
    std::optional<std::size_t> last;
    bool notDicom = false;
    std::size_t padding = 0;
    std::optional<std::size_t> closeAfter;
    Seconds drip{0};
    std::size_t piece = plainPiece;

    BodyPlan() = default;
    // The destructor closes `fd`; a copy would close it a second time.
    BodyPlan(const BodyPlan&) = delete;
    BodyPlan& operator=(const BodyPlan&) = delete;
    ~BodyPlan() {
        if (fd >= 0) ::close(fd);
    }

    // Fills exactly `n` bytes: the source's as far as `size` reaches, then blanks. With size 10,
    // offset 8 and n 5 that is two source bytes and three blanks. False means that the file
    // couldn't be read.
    bool read(std::size_t offset, char* out, std::size_t n) const {
        std::size_t done = 0;
        if (offset < size) {
            const std::size_t fromSource = std::min(n, size - offset);
            if (fd < 0) {
                std::memcpy(out, bytes.data() + offset, fromSource);
            } else {
                // pread may hand over fewer bytes than asked, and a signal may interrupt it, hence
                // the loop. A result of 0 means that the file became shorter after its size was
                // taken, and fails the read.
                while (done < fromSource) {
                    const ssize_t got = ::pread(fd, out + done, fromSource - done,
                                                static_cast<off_t>(offset + done));
                    if (got < 0 && errno == EINTR) continue;
                    if (got <= 0) return false;
                    done += static_cast<std::size_t>(got);
                }
            }
            done = fromSource;
            if (notDicom) {
                // DICOM puts its "DICM" marker in bytes 128 to 131. The test for each byte handles
                // a marker split between pieces: a piece starting at 130 overwrites its first two
                // bytes.
                for (std::size_t at = 128; at < 132; ++at)
                    if (at >= offset && at < offset + fromSource) out[at - offset] = 'X';
            }
        }
        std::memset(out + done, ' ', n - done);
        return true;
    }

    // Hashes through read(), so an overwritten marker is part of the digest. It stops at `size`,
    // so padding isn't.
    std::string digest() const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        std::vector<char> buffer(1 << 20);
        for (std::size_t offset = 0; offset < size; offset += buffer.size()) {
            const std::size_t n = std::min(buffer.size(), size - offset);
            if (!read(offset, buffer.data(), n)) break;
            EVP_DigestUpdate(ctx, buffer.data(), n);
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, md, &length);
        EVP_MD_CTX_free(ctx);
        std::string hex;
        static constexpr char digits[] = "0123456789abcdef";
        for (unsigned int i = 0; i < length; ++i) {
            hex += digits[md[i] >> 4];
            hex += digits[md[i] & 0x0f];
        }
        return hex;
    }

    // Body bytes of the answer.
    std::size_t length() const { return last.value_or(size) - first; }

    // Sends the next piece from the answer's `offset`, `remaining` still to go; false ends the
    // answer by closing.
    bool send(std::size_t offset, std::size_t remaining, httplib::DataSink& sink) const {
        // httplib counts from the answer's start, the source from the file's: in a range from byte
        // 100, offset 50 is source byte 150.
        const std::size_t at = first + offset;
        // close-after also counts from the start of the source, so a range that begins at or
        // beyond that point sends no body at all.
        if (closeAfter && at >= *closeAfter) return false;
        std::size_t n = std::min(piece, remaining);
        // Cuts the last piece so that the break comes at the exact byte. With closeAfter 1000 the
        // first undripped piece is 1000 bytes long, and the next call returns false.
        if (closeAfter) n = std::min(n, *closeAfter - at);
        // Waits before each piece, the first included.
        if (drip > Seconds(0) && state->pause(drip)) return false;
        std::vector<char> buffer(n);
        if (!read(at, buffer.data(), n)) return false;
        return sink.write(buffer.data(), n);
    }
};

// Hands the body to httplib, which sends it after the handler has returned; the lambdas hold the
// shared plan, and with it the open file, until then. A plan without padding announces its length,
// a padded one goes out chunked and so gives no length in advance.
void setBody(httplib::Response& res, std::shared_ptr<BodyPlan> plan, const std::string& type,
             const std::optional<std::string>& typeOverride) {
    const std::string contentType = typeOverride.value_or(type);
    if (plan->padding == 0) {
        res.set_content_provider(
            plan->length(), contentType.empty() ? "application/octet-stream" : contentType,
            [plan](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return plan->send(offset, length, sink);
            });
    } else {
        res.set_chunked_content_provider(
            contentType.empty() ? "application/octet-stream" : contentType,
            [plan](std::size_t offset, httplib::DataSink& sink) {
                const std::size_t total = plan->size + plan->padding;
                // The chunked provider is called until done() is signalled, with `offset` counting
                // the bytes already sent.
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                return plan->send(offset, total - offset, sink);
            });
    }
    if (contentType.empty()) {
        // The library always names a type for a body; an empty field is as close to none as
        // it lets us come.
        res.headers.erase("Content-Type");
        res.set_header("Content-Type", "");
    }
}

// Copies the switches that shape the sending. The source, its size and any truncation are left to
// the caller.
std::shared_ptr<BodyPlan> planFor(DemoServer::State* state, const Fault& fault) {
    auto plan = std::make_shared<BodyPlan>();
    plan->state = state;
    plan->notDicom = fault.notDicom;
    plan->padding = fault.padding;
    plan->closeAfter = fault.closeAfter;
    plan->drip = fault.drip;
    if (fault.drip > Seconds(0)) plan->piece = fault.dripPiece;
    return plan;
}

}  // namespace

// Unlike an instance, a manifest is read into memory as a whole and goes out without a digest
// header.
void DemoServer::State::serveManifest(const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.matches[1];
    const Fault fault = faultFor(token, nullptr, /*manifest=*/true);
    if (answeredByFault(fault, res)) return;
    std::ifstream in(options.root / token / "manifest.json", std::ios::binary);
    if (!in) {
        res.status = 404;
        return;
    }
    auto plan = planFor(this, fault);
    plan->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Truncating can only shorten: 5000 on a manifest of 300 bytes leaves 300.
    plan->size = std::min(plan->bytes.size(), fault.truncateTo.value_or(plan->bytes.size()));
    if (fault.setsCookie) res.set_header("Set-Cookie", "pralo-demo-session=" + token + "; Path=/");
    setBody(res, plan, "application/json", fault.contentType);
}

// Works in a fixed order: fault, file, digest, range, body. The digest is settled before the range
// is looked at, because a ranged answer also announces the digest of the whole file.
void DemoServer::State::serveInstance(const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.matches[1];
    const std::string id = req.matches[2];
    const Fault fault = faultFor(token, &id);
    if (answeredByFault(fault, res)) return;

    // file-of swaps in another file of the same token. Its own digest is announced, so the answer
    // agrees with itself and just belongs to a different id.
    const std::filesystem::path file = options.root / token / "files" / fault.fileOf.value_or(id);
    if (fault.endless) {
        sendEndless(res, fault.contentType.value_or("application/dicom"));
        return;
    }
    auto plan = planFor(this, fault);
    // The plan owns the descriptor from here, so the early returns below close it.
    plan->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // The check is made on the open descriptor, so it concerns the very file that will be sent. A
    // folder of that name gives 404.
    if (plan->fd < 0 || ::fstat(plan->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        res.status = 404;
        return;
    }
    const auto fileSize = static_cast<std::size_t>(info.st_size);
    plan->size = std::min(fileSize, fault.truncateTo.value_or(fileSize));

    // The digest of what a correct answer holds; a marker overwritten on purpose is announced
    // with a matching digest, so only the marker is wrong.
    std::string md5 = fault.notDicom ? plan->digest() : md5OfFile(file, plan->fd, info);
    if (md5.empty()) {
        res.status = 500;
        return;
    }
    switch (fault.digest) {
        case Fault::Digest::right:
            break;
        case Fault::Digest::wrong:
            // Changes one digit so that the result differs for sure yet remains well-formed hex.
            md5[0] = md5[0] == '0' ? '1' : '0';
            break;
        case Fault::Digest::missing:
            md5.clear();
            break;
        case Fault::Digest::malformed:
            // One digit short, so the length alone gives it away.
            md5.pop_back();
            break;
        case Fault::Digest::upperCase:
            std::transform(md5.begin(), md5.end(), md5.begin(),
                           [](char c) { return static_cast<char>(std::toupper(c)); });
            break;
    }
    // The library would cut the answer by the request's ranges on its own; the stand-in decides
    // what a range gets, so the library is left none.
    httplib::Ranges& asked = const_cast<httplib::Request&>(req).ranges;
    const httplib::Ranges ranges = std::exchange(asked, {});
    // A ranged answer needs a single range with a known start. Several ranges, or a suffix such as
    // "bytes=-500", which httplib stores with a start of -1, get the whole file with 200. So does
    // a padded body, which is sent without a length.
    if (ranges.size() == 1 && ranges.front().first >= 0 && !fault.ranges.ignored &&
        plan->padding == 0) {
        const auto from = static_cast<std::size_t>(ranges.front().first);
        // `end` is one past the last byte, whereas HTTP names the last byte itself:
        // "bytes=100-199" gives 100 and 200. An open end has -1 and runs to the file's end; an end
        // beyond a file of 150 bytes is cut to 150.
        const std::size_t end =
            ranges.front().second < 0
                ? plan->size
                : std::min(plan->size, static_cast<std::size_t>(ranges.front().second) + 1);
        // Nothing to send: for 150 bytes, a start of 150 is already past the last one. The header
        // tells the client the real size.
        if (from >= plan->size) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(plan->size));
            return;
        }
        // A range that ends before it starts falls through to the whole answer.
        if (from < end) {
            plan->first = from;
            plan->last = end;
            res.status = 206;
            res.set_header("Content-Range",
                           "bytes " + std::to_string(from) + "-" + std::to_string(end - 1) + "/" +
                               std::to_string(fault.ranges.total.value_or(plan->size)));
            // Touches ranged answers alone, so the same file fetched whole keeps the digest chosen
            // above.
            if (fault.ranges.wrongDigest && !md5.empty()) md5[0] = md5[0] == '0' ? '1' : '0';
        }
    }
    // Left out altogether when the md5=missing switch emptied it.
    if (!md5.empty()) res.set_header("X-Dicom-MD5", md5);
    setBody(res, plan, "application/dicom", fault.contentType);
}

// Refuses step by step: 404 for an unknown token, 415 for the content type, 400 for the shape. The
// token's own fault applies here; a manifest or instance fault doesn't.
void DemoServer::State::acceptProgress(const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.matches[1];
    const Fault fault = faultFor(token, nullptr);
    if (answeredByFault(fault, res)) return;
    std::error_code ec;
    if (!std::filesystem::is_directory(options.root / token, ec)) {
        res.status = 404;
        return;
    }
    // Compared as a whole, so "application/json; charset=utf-8" is refused too.
    if (req.get_header_value("Content-Type") != "application/json") {
        res.status = 415;
        return;
    }
    // With exceptions turned off, broken JSON yields a discarded value, which isn't an object and
    // so ends in 400.
    const auto report = nlohmann::json::parse(req.body, nullptr, false);
    // Exactly three members, each present, means there are no others. contains() has to come
    // before each lookup, because operator[] on a const json requires the key to exist.
    const bool wellFormed = report.is_object() && report.size() == 3 &&
                            report.contains("delivered") && report["delivered"].is_array() &&
                            std::all_of(report["delivered"].begin(), report["delivered"].end(),
                                        [](const nlohmann::json& id) { return id.is_string(); }) &&
                            report.contains("error") && report["error"].is_string() &&
                            report.contains("displayConfirmed") &&
                            report["displayConfirmed"].is_boolean();
    if (!wellFormed) {
        res.status = 400;
        res.set_content("demo-server: not a progress report\n", "text/plain");
        return;
    }
    {
        // Keeps the body as it was sent, in order of arrival, and releases the lock before the log
        // file is touched.
        std::lock_guard guard(lock);
        reports[token].push_back(req.body);
    }
    if (options.progressLog) {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // One JSON object per line, appended; the time is in seconds since the epoch, with a
        // fraction.
        nlohmann::json line{{"token", token}, {"receivedAt", now}, {"report", report}};
        if (req.has_header("Origin")) line["origin"] = req.get_header_value("Origin");
        // Keeps the lines of two reports arriving together from mixing.
        std::lock_guard guard(logLock);
        std::ofstream out(*options.progressLog, std::ios::app);
        out << line.dump() << '\n';
    }
    res.status = 200;
    res.set_content("{\"ok\":true}", "application/json");
}

namespace {

// A query item's value as a browser writes it: every byte but the unreserved ones as %XX.
std::string percentEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // A negative char would shift to a negative index into `hex`. A colon, 0x3A, becomes
        // "%3A".
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

}  // namespace

// The reporting system's page of one exam, reduced to the link that hands it to the connector.
// The token's pattern and the encoding leave nothing in the page that HTML would read as markup.
void DemoServer::State::serveExamPage(const httplib::Request& req, httplib::Response& res) {
    // Faults aren't consulted here: the page is served whatever switches the token has.
    const std::string token = req.matches[1];
    std::error_code ec;
    if (!std::filesystem::is_regular_file(options.root / token / "manifest.json", ec)) {
        res.status = 404;
        return;
    }
    // The manifest's address travels as a query value inside another address, so its own colons
    // and slashes have to be encoded.
    const std::string link =
        "pralo-osirix://download?url=" +
        percentEncoded(origin() + "/api/osirix-connector/" + token + "/manifest");
    res.status = 200;
    res.set_content(
        "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
        "<title>Exame</title></head>\n<body><a id=\"open-exam\" href=\"" +
            link + "\">Abrir no OsiriX</a></body></html>\n",
        "text/html; charset=utf-8");
}

// Just stores the options; nothing is bound until start().
DemoServer::DemoServer(DemoServerOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
}

DemoServer::~DemoServer() {
    stop();
}

// Binds and begins serving, or throws. After a failure the server is dropped, so start() may be
// tried again; after stop() it is kept, so another start() throws.
void DemoServer::start() {
    State& s = *state_;
    if (s.server) throw std::runtime_error("demo-server: already started");
    // Both files are needed for HTTPS; with just one of them the server speaks plain HTTP.
    if (s.options.certificate && s.options.privateKey) {
        s.server = std::make_unique<httplib::SSLServer>(s.options.certificate->c_str(),
                                                        s.options.privateKey->c_str());
    } else {
        s.server = std::make_unique<httplib::Server>();
    }
    if (!s.server->is_valid()) {
        s.server.reset();
        throw std::runtime_error("demo-server: the certificate or key does not load");
    }
    // httplib's default also sets SO_REUSEPORT, which lets a second server share the port and
    // take some of the connections; a port in use must fail to bind instead.
    s.server->set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // As a production server does: without it, small answers on a kept-alive connection wait
    // for the client's delayed acknowledgement (40 ms each).
    s.server->set_tcp_nodelay(true);
    // Connections kept open by clients each hold a thread: leave plenty.
    s.server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    s.server->set_keep_alive_max_count(1000);
    // Called once an answer has been written.
    s.server->set_logger([state = &s](const httplib::Request&, const httplib::Response&) {
        std::lock_guard guard(state->lock);
        ++state->answered;
    });
    // Runs before routing, so requests for unknown paths are logged as well. Unhandled lets the
    // routing go on.
    s.server->set_pre_routing_handler(
        [state = &s](const httplib::Request& req, httplib::Response&) {
            LoggedRequest logged{req.method, req.path, req.remote_port, {}};
            for (const auto& [name, value] : req.headers) logged.headers.emplace_back(name, value);
            std::lock_guard guard(state->lock);
            state->requests.push_back(std::move(logged));
            return httplib::Server::HandlerResponse::Unhandled;
        });
    const std::string base = "/api/osirix-connector/" + std::string(tokenPattern);
    s.server->Get(base + "/manifest",
                  [state = &s](const httplib::Request& req, httplib::Response& res) {
                      state->serveManifest(req, res);
                  });
    s.server->Get(base + "/files/" + std::string(idPattern),
                  [state = &s](const httplib::Request& req, httplib::Response& res) {
                      state->serveInstance(req, res);
                  });
    s.server->Post(base + "/progress",
                   [state = &s](const httplib::Request& req, httplib::Response& res) {
                       state->acceptProgress(req, res);
                   });
    s.server->Get("/exams/" + std::string(tokenPattern),
                  [state = &s](const httplib::Request& req, httplib::Response& res) {
                      state->serveExamPage(req, res);
                  });

    // Port 0 lets the system choose a free one. A failed bind shows as -1 on either path, so one
    // check covers both.
    if (s.options.port == 0) {
        s.port = s.server->bind_to_any_port(s.options.host);
    } else {
        s.port = s.server->bind_to_port(s.options.host, s.options.port) ? s.options.port : -1;
    }
    if (s.port <= 0) {
        s.server.reset();
        throw std::runtime_error("demo-server: cannot listen on " + s.options.host + ":" +
                                 std::to_string(s.options.port));
    }
    // The port is already bound and stored, so the thread has nothing left that could change it.
    s.thread = std::thread([state = &s] { state->server->listen_after_bind(); });
    // stop() only reaches a server that has begun listening.
    while (!s.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// May be called before start() and more than once. The flag is set under the lock and the sleepers
// are woken before the join; otherwise a handler in a long delay or drip would hold up the join
// until its time ran out.
void DemoServer::stop() {
    State& s = *state_;
    {
        std::lock_guard guard(s.lock);
        s.stopping = true;
    }
    s.stopped.notify_all();
    if (s.server) s.server->stop();
    if (s.thread.joinable()) s.thread.join();
}

// 0 until start() has tried to bind.
int DemoServer::port() const {
    return state_->port;
}

std::string DemoServer::scheme() const {
    return state_->options.certificate && state_->options.privateKey ? "https" : "http";
}

std::string DemoServer::origin() const {
    return state_->origin();
}

// The token goes in as it is; one that doesn't fit tokenPattern gives an address no route answers.
std::string DemoServer::manifestUrl(std::string_view token) const {
    return origin() + "/api/osirix-connector/" + std::string(token) + "/manifest";
}

std::string DemoServer::examPageUrl(std::string_view token) const {
    return origin() + "/exams/" + std::string(token);
}

// Replaces any earlier fault of the token. Dropping its count makes fail-first begin anew.
void DemoServer::setTokenFault(const std::string& token, Fault fault) {
    std::lock_guard guard(state_->lock);
    state_->tokenFaults[token] = std::move(fault);
    state_->seen.erase("token/" + token);
}

// Takes the place of the token's fault for manifest requests; files and progress reports still
// follow the token's.
void DemoServer::setManifestFault(const std::string& token, Fault fault) {
    std::lock_guard guard(state_->lock);
    state_->manifestFaults[token] = std::move(fault);
    state_->seen.erase("manifest/" + token);
}

// Applies to the id under any token.
void DemoServer::setInstanceFault(const std::string& id, Fault fault) {
    std::lock_guard guard(state_->lock);
    state_->instanceFaults[id] = std::move(fault);
    state_->seen.erase("instance/" + id);
}

// Reports, logged requests and the answer count are kept.
void DemoServer::clearFaults() {
    std::lock_guard guard(state_->lock);
    state_->tokenFaults.clear();
    state_->instanceFaults.clear();
    state_->manifestFaults.clear();
    state_->seen.clear();
}

// Holds the accepted reports alone; empty for a token that sent none.
std::vector<std::string> DemoServer::reports(const std::string& token) const {
    std::lock_guard guard(state_->lock);
    auto found = state_->reports.find(token);
    return found == state_->reports.end() ? std::vector<std::string>{} : found->second;
}

// A copy, so the caller can walk it while requests keep coming in.
std::vector<LoggedRequest> DemoServer::requests() const {
    std::lock_guard guard(state_->lock);
    return state_->requests;
}

// Counted after an answer has been written, so it can lag behind requests() and behind what a
// client has already read.
std::size_t DemoServer::answered() const {
    std::lock_guard guard(state_->lock);
    return state_->answered;
}

}  // namespace pralo::tools
