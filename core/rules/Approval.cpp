/*
 * Decides whether a URL may be fetched as a manifest and rebuilds related URLs from the approved
 * parts. The approval splits the text with uriparser, refuses extra parts, compares the origin,
 * then decodes the path and matches it against a compiled RE2 pattern; the reason variable is set
 * ahead of each stage, so an early return reports the stage that failed. Compiled patterns live in
 * one process-wide cache that threads share under a reader-writer lock. A separate routine splits
 * a URL the same way but reduces it to text fit for a log.
 */
#include "rules/Approval.hpp"

#include <re2/re2.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "BuildConfig.hpp"

namespace pralo {

namespace {

re2::RE2::Options patternOptions() {
    re2::RE2::Options options;
    options.set_log_errors(false);  // the connector writes nothing to the console
    return options;
}

std::optional<std::string_view> range(const UriTextRangeA& r) {
    if (r.first == nullptr) return std::nullopt;
    return std::string_view(r.first, static_cast<std::size_t>(r.afterLast - r.first));
}

// Returns -1 for anything but a hex digit, so callers must test the sign before combining two
// digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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

// Releases the lists uriparser allocated on every way out of a function. `parsed` is set only
// after a successful parse, so the destructor leaves a failed one alone.
struct UriHolder {
    UriUriA uri{};
    bool parsed = false;
    ~UriHolder() {
        if (parsed) uriFreeUriMembersA(&uri);
    }
};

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

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "%4" the index i + 2 is 2, equal to the size,
        // so it is refused, while "%41" passes and gives "A".
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step then passes the last of them. Decoding happens
        // once, so "%2541" becomes "%41" and not "A".
        i += 2;
    }
    return out;
}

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

// Keeps the path up to and including its last slash: "/api/osirix-connector/T/manifest" with
// "progress" gives "/api/osirix-connector/T/progress" after the origin. An approved path always
// starts with a slash, so `rfind` finds one.
std::string ApprovedManifest::sibling(std::string_view lastSegment) const {
    const auto slash = path.rfind('/');
    return origin() + path.substr(0, slash + 1) + std::string(lastSegment);
}

std::optional<ApprovedManifest> approveManifest(std::string_view url,
                                                const ServerOrigins& origins) {
    Refusal ignored{};
    return approveManifest(url, origins, ignored);
}

// On success `why` still holds the last stage's value, so it means something only when the result
// is absent.
std::optional<ApprovedManifest> approveManifest(std::string_view url, const ServerOrigins& origins,
                                                Refusal& why) {
    why = Refusal::unparsable;
    if (url.empty()) return std::nullopt;

    // 1. Components as written, no base URL.
    UriHolder holder;
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&holder.uri, url.data(), url.data() + url.size(), &errorPos) !=
        URI_SUCCESS)
        return std::nullopt;
    holder.parsed = true;
    const UriUriA& uri = holder.uri;

    // 2. Presence refuses, even when empty.
    why = Refusal::extraParts;
    if (range(uri.userInfo) || range(uri.query) || range(uri.fragment)) return std::nullopt;

    const std::string_view scheme = range(uri.scheme).value_or("");
    const std::string_view host = range(uri.hostText).value_or("");
    const std::optional<std::string_view> portText = range(uri.portText);
    std::optional<long> port;
    why = Refusal::origin;
    if (portText) {
        port = portValue(*portText);
        if (!port) return std::nullopt;
    }

    // 3. and 4.
    const bool server = scheme == "https" && (host == origins.first || host == origins.second) &&
                        (!port || *port == 443);
    // Scheme and host are compared exactly as written, so "HTTP" or "LOCALHOST" does not match.
    // Unlike the server case, the port must be present: without it the URL would mean port 80.
    const bool loopback = origins.loopback && scheme == "http" &&
                          (host == "127.0.0.1" || host == "localhost") && port &&
                          *port == origins.loopbackPort;
    // 5.
    if (!server && !loopback) {
        // The same test with the loopback switched off, so this reason is given just for links
        // another build would have accepted; a wrong port stays an origin refusal.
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
    for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr;
         segment = segment->next) {
        const std::string_view text = range(segment->text).value_or("");
        auto plain = percentDecode(text);
        // "a%2Fb" decodes to "a/b", which would look like two segments once joined.
        if (!plain || plain->find('/') != std::string::npos) return std::nullopt;
        decoded += '/';
        decoded += *plain;
        raw += '/';
        raw += text;
    }
    static const Pattern& manifestPath = patterns::compiled(patterns::manifestPath);
    // The pattern sees the decoded path while `raw` is what gets stored: "%6Danifest" matches as
    // "manifest", yet the approved path keeps the escape.
    if (!manifestPath.matches(decoded)) return std::nullopt;

    ApprovedManifest approved;
    approved.scheme = std::string(scheme);
    approved.host = std::string(host);
    if (port) approved.port = static_cast<int>(*port);
    approved.path = std::move(raw);
    approved.url = std::string(url);
    return approved;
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

std::string urlShape(std::string_view url) {
    // Appended piece by piece throughout: GCC 12 at -O3 warns wrongly about "a" + b + "c".
    std::string shape;
    // Shown as written, but only printable ASCII and never long: it may be anybody's text.
    const auto shown = [&shape](std::string_view text) {
        constexpr std::size_t most = 64;
        // Bytes above 0x7f become '?' whether char is signed or not: as negative values they fail
        // the first test, as large ones the second.
        for (const char c : text.substr(0, std::min(text.size(), most)))
            shape += c > 0x20 && c < 0x7f ? c : '?';
        if (text.size() > most) shape += "...";
    };
    const auto length = [&shape](std::string_view text) {
        shape += '<';
        shape += std::to_string(text.size());
        shape += '>';
    };

    UriHolder holder;
    const char* errorPos = nullptr;
    if (url.empty() || uriParseSingleUriExA(&holder.uri, url.data(), url.data() + url.size(),
                                            &errorPos) != URI_SUCCESS) {
        shape += "(not a URL, ";
        shape += std::to_string(url.size());
        shape += " bytes)";
        return shape;
    }
    holder.parsed = true;
    const UriUriA& uri = holder.uri;

    shown(range(uri.scheme).value_or(""));
    shape += "://";
    if (const auto user = range(uri.userInfo)) {
        length(*user);
        shape += '@';
    }
    shown(range(uri.hostText).value_or(""));
    if (const auto port = range(uri.portText)) {
        shape += ':';
        shown(*port);
    }
    // The API's own words stay; every other segment (the token among them) is only its length.
    static constexpr std::string_view named[] = {"api", "osirix-connector", "manifest", "files",
                                                 "progress"};
    for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr;
         segment = segment->next) {
        const std::string_view text = range(segment->text).value_or("");
        shape += '/';
        // Compared as written, without decoding, so "%61pi" is shown as "<5>" and not as "api".
        if (std::find(std::begin(named), std::end(named), text) != std::end(named)) {
            shape += text;
        } else {
            length(text);
        }
    }
    if (const auto query = range(uri.query)) {
        shape += '?';
        length(*query);
    }
    if (const auto fragment = range(uri.fragment)) {
        shape += '#';
        length(*fragment);
    }
    return shape;
}

}  // namespace pralo
