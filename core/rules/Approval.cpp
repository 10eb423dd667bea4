#include "rules/Approval.hpp"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "BuildConfig.hpp"

namespace pralo {

namespace {

re2::RE2::Options patternOptions() {
    re2::RE2::Options options;
    options.set_log_errors(false);  // the connector writes nothing to the console
    return options;
}

// Port text as written: digits only, compared by value; absent and empty stay apart.
std::optional<long> portValue(std::string_view text) {
    if (text.empty()) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long run of digits stops here before `value` can
        // overflow: "65536" reaches 6553, then 65536, and is refused. Leading zeros pass, so
        // "0443" equals 443.
        if (value > 65535) return std::nullopt;
    }
    return value;
}

}  // namespace

Pattern::Pattern(std::string_view pattern)
    : re_(std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                     patternOptions())) {}

// Defined here because the header only declares RE2, and destroying the unique_ptr needs the
// complete type.
Pattern::~Pattern() = default;

bool Pattern::matches(std::string_view value) const {
    if (!re_->ok()) return false;
    return re2::RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), *re_);
}

namespace patterns {
// Looks up under the shared lock first, so threads using known patterns don't block each other.
// The returned reference stays good because entries are never removed and each Pattern sits behind
// its own pointer.
const Pattern& compiled(std::string_view pattern) {
    static std::shared_mutex lock;
    static std::unordered_map<std::string, std::unique_ptr<Pattern>> cache;
    {
        std::shared_lock reading(lock);
        auto found = cache.find(std::string(pattern));
        if (found != cache.end()) return *found->second;
    }
    std::unique_lock writing(lock);
    auto& slot = cache[std::string(pattern)];
    // Another thread may have added the pattern between the two locks, so the slot is tested
    // again; replacing it would destroy a Pattern already handed out.
    if (!slot) slot = std::make_unique<Pattern>(pattern);
    return *slot;
}
}  // namespace patterns

bool valid(std::string_view value, std::string_view pattern) {
    return patterns::compiled(pattern).matches(value);
}

const ServerOrigins& configuredOrigins() {
    // Built on the first call and shared afterwards. The port is not named here, so it takes the
    // struct's default.
    static const ServerOrigins origins{std::string(build::serverOriginA),
                                       std::string(build::serverOriginB), build::loopbackOrigin};
    return origins;
}

std::string ApprovedManifest::origin() const {
    // Appended piece by piece: GCC 12 at -O3 warns wrongly about "a" + b + "c" here.
    std::string text = scheme;
    text += "://";
    text += host;
    if (port) {
        text += ':';
        text += std::to_string(*port);
    }
    return text;
}

std::string ApprovedManifest::pathOf(std::string_view lastSegment) const {
    const auto slash = path.rfind('/');
    return path.substr(0, slash + 1) + std::string(lastSegment);
}

std::string ApprovedManifest::sibling(std::string_view lastSegment) const {
    return origin() + pathOf(lastSegment);
}

namespace {

// The token of a path of the manifest's form, decoded: the text the server issued, whatever
// escapes the link wrote it with. Absent for any other path, one whose escapes hide a "/" too.
std::optional<std::string> tokenOf(const std::optional<WrittenUrl>& written) {
    if (!written || written->segments.size() != 4) return std::nullopt;
    std::vector<std::string> plain;
    for (const std::string_view segment : written->segments) {
        auto decoded = percentDecode(segment);
        if (!decoded || decoded->find('/') != std::string::npos) return std::nullopt;
        plain.push_back(std::move(*decoded));
    }
    if (plain[0] != "api" || plain[1] != "osirix-connector" || plain[3] != "manifest")
        return std::nullopt;
    return plain[2];
}

std::optional<ApprovedManifest> approve(std::string_view url,
                                        const std::optional<WrittenUrl>& written,
                                        const ServerOrigins& origins, Refusal& why) {
    // 1. Components as written, no base URL.
    why = Refusal::unparsable;
    if (!written) return std::nullopt;

    // 2. Presence refuses, even when empty.
    why = Refusal::extraParts;
    if (written->userInfo || written->query || written->fragment) return std::nullopt;

    const std::string_view scheme = written->scheme.value_or("");
    const std::string_view host = written->host.value_or("");
    std::optional<long> port;
    why = Refusal::origin;
    if (written->port) {
        port = portValue(*written->port);
        if (!port) return std::nullopt;
    }

    // 3. and 4.
    const bool server = scheme == "https" && (host == origins.first || host == origins.second) &&
                        (!port || *port == 443);
    const bool loopback = origins.loopback && scheme == "http" &&
                          (host == "127.0.0.1" || host == "localhost") && port &&
                          *port == origins.loopbackPort;
    // 5.
    if (!server && !loopback) {
        if (!origins.loopback && scheme == "http" && (host == "127.0.0.1" || host == "localhost") &&
            port && *port == origins.loopbackPort)
            why = Refusal::loopbackOff;
        return std::nullopt;
    }
    why = Refusal::path;

    // 6. The decoded path; an escape that decodes to "/" inside a segment would change the
    // path's structure between what is checked and what the server sees, so it refuses.
    std::string decoded;
    std::string raw;
    for (const std::string_view segment : written->segments) {
        auto plain = percentDecode(segment);
        if (!plain || plain->find('/') != std::string::npos) return std::nullopt;
        decoded += '/';
        decoded += *plain;
        raw += '/';
        raw += segment;
    }
    static const Pattern& manifestPath = patterns::compiled(patterns::manifestPath);
    if (!manifestPath.matches(decoded)) return std::nullopt;

    ApprovedManifest approved;
    approved.scheme = std::string(scheme);
    approved.host = std::string(host);
    if (port) approved.port = static_cast<int>(*port);
    approved.path = std::move(raw);
    approved.url = std::string(url);
    approved.tag = examTag(tokenOf(written).value_or(""));
    return approved;
}

std::string shapeOf(std::string_view url, const std::optional<WrittenUrl>& written) {
    // Appended piece by piece throughout: GCC 12 at -O3 warns wrongly about "a" + b + "c".
    std::string shape;
    if (!written) {
        shape += "(not a URL, ";
        shape += std::to_string(url.size());
        shape += " bytes)";
        return shape;
    }
    // Shown as written, but only printable ASCII and never long: it may be anybody's text.
    const auto shown = [&shape](std::string_view text) {
        constexpr std::size_t most = 64;
        for (const char c : text.substr(0, std::min(text.size(), most)))
            shape += c > 0x20 && c < 0x7f ? c : '?';
        if (text.size() > most) shape += "...";
    };
    const auto length = [&shape](std::string_view text) {
        shape += '<';
        shape += std::to_string(text.size());
        shape += '>';
    };

    shown(written->scheme.value_or(""));
    shape += "://";
    if (written->userInfo) {
        length(*written->userInfo);
        shape += '@';
    }
    shown(written->host.value_or(""));
    if (written->port) {
        shape += ':';
        shown(*written->port);
    }
    // The API's own words stay; every other segment (the token among them) is only its length.
    static constexpr std::string_view named[] = {"api", "osirix-connector", "manifest", "files",
                                                 "progress"};
    for (const std::string_view segment : written->segments) {
        shape += '/';
        if (std::find(std::begin(named), std::end(named), segment) != std::end(named)) {
            shape += segment;
        } else {
            length(segment);
        }
    }
    if (written->query) {
        shape += '?';
        length(*written->query);
    }
    if (written->fragment) {
        shape += '#';
        length(*written->fragment);
    }
    return shape;
}

}  // namespace

std::optional<ApprovedManifest> approveManifest(std::string_view url,
                                                const ServerOrigins& origins) {
    Refusal ignored{};
    return approveManifest(url, origins, ignored);
}

std::optional<ApprovedManifest> approveManifest(std::string_view url, const ServerOrigins& origins,
                                                Refusal& why) {
    return approve(url, readUrl(url), origins, why);
}

std::string urlShape(std::string_view url) {
    return shapeOf(url, readUrl(url));
}

ManifestVerdict judgeManifestUrl(std::string_view url, const ServerOrigins& origins) {
    const auto written = readUrl(url);
    ManifestVerdict verdict;
    verdict.approved = approve(url, written, origins, verdict.why);
    verdict.shape = shapeOf(url, written);
    if (verdict.approved) {
        verdict.tag = verdict.approved->tag;
    } else if (const auto token = tokenOf(written)) {
        verdict.tag = examTag(*token);
    }
    return verdict;
}

namespace {

// The SHA-256 of `text` in lower-case hex; empty when no digest is to be had.
std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace

std::string examTag(std::string_view token) {
    const std::string digest = sha256Hex(token);
    // No digest to be had: the line still reads as one about a request.
    return digest.size() >= 8 ? digest.substr(0, 8) : "????????";
}

std::string urlKey(std::string_view url) {
    return sha256Hex(url);
}

std::string aboutExam(std::string_view tag) {
    if (tag.empty()) return {};
    std::string text = "exam ";
    text += tag;
    text += ": ";
    return text;
}

// The switch has no default, so a compiler can warn when a new reason lacks a text; the last
// return covers values outside the enumeration.
std::string_view describeRefusal(Refusal why) {
    switch (why) {
        case Refusal::unparsable:
            return "not a URL";
        case Refusal::extraParts:
            return "it carries a user, a query or a fragment";
        case Refusal::origin:
            return "not one of the server origins over HTTPS";
        case Refusal::loopbackOff:
            return "a loopback link, which this build does not accept";
        case Refusal::path:
            return "not the manifest path";
    }
    return "refused";
}

}  // namespace pralo
