#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rules/Url.hpp"

namespace re2 {
class RE2;
}

namespace pralo {

// An anchored pattern compiled once. `matches` searches the whole value for a match, so a
// pattern written "^...$" must match all of it; "$" matches only at the very end of the text,
// never before a final line break.
class Pattern {
  public:
    explicit Pattern(std::string_view pattern);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    bool matches(std::string_view value) const;

  private:
    std::unique_ptr<re2::RE2> re_;
};

// True when a search for `pattern` finds a match in `value`. Each distinct pattern is compiled
// once; a pattern that does not compile matches nothing. Linear in the length of the value.
bool valid(std::string_view value, std::string_view pattern);

namespace patterns {
inline constexpr std::string_view manifestPath =
    "^/api/osirix-connector/[A-Za-z0-9_-]{43}/manifest$";
inline constexpr std::string_view uid = "^[0-9]+(\\.[0-9]+)+$";
inline constexpr std::string_view instanceId = "^[a-fA-F0-9-]{20,64}$";
inline constexpr std::string_view md5 = "^[a-fA-F0-9]{32}$";

// The same patterns, compiled, for hot paths.
const Pattern& compiled(std::string_view pattern);
}  // namespace patterns

// Where manifests may come from: the hosts of the two HTTPS server origins, as dotted-quad text,
// and whether the loopback development server is allowed too, and on which port.
struct ServerOrigins {
    std::string first;
    std::string second;
    bool loopback = true;
    // Always 8080 in the program; tests name the port their own server got, so that they need
    // not take turns on one port.
    int loopbackPort = 8080;
};

// The origins this build was configured with (the loopback only when built with it).
const ServerOrigins& configuredOrigins();

// The parts of an approved manifest URL, as written. The transport builds every URL it fetches
// (manifest, instances, progress) from these parts, handing them to curl one by one, so no text
// is parsed again and curl reaches the scheme, host and port that the approval saw.
struct ApprovedManifest {
    std::string scheme;       // "https" or "http"
    std::string host;         // exactly as written
    std::optional<int> port;  // when the URL names one
    std::string path;  // as written, percent-escapes kept: "/api/osirix-connector/<token>/manifest"
    // The whole URL as it was approved: what the journal records and what tells two requests
    // apart.
    std::string url;
    // The exam's tag (`examTag` of the token): what names this request in the log. Left out
    // (empty) where a manifest is made by hand, as tests and benchmarks do.
    std::string tag{};

    // "scheme://host[:port]"
    std::string origin() const;
    // The path of a resource beside the manifest: the path with its last segment replaced.
    std::string pathOf(std::string_view lastSegment) const;
    // That resource's URL as text: origin and path.
    std::string sibling(std::string_view lastSegment) const;
};

// Decides whether a URL may be fetched as a manifest: only the manifest path of the server API,
// over HTTPS on one of the two server origins (port absent or 443), or, when `origins` allows the
// loopback, over plain HTTP on "127.0.0.1" or "localhost" with its port (8080) written. No user,
// password, query or fragment, not even an empty one. Never fails; anything it cannot split or does
// not recognise is refused.
std::optional<ApprovedManifest> approveManifest(std::string_view url,
                                                const ServerOrigins& origins = configuredOrigins());

// Why a URL was refused, for the diagnostics log: the first rule it failed.
enum class Refusal {
    unparsable,   // no URL at all
    extraParts,   // a user, password, query or fragment
    origin,       // neither a server origin over HTTPS nor the allowed loopback
    loopbackOff,  // the loopback development server, in a build that leaves it out
    path,         // not the manifest path
};
std::optional<ApprovedManifest> approveManifest(std::string_view url, const ServerOrigins& origins,
                                                Refusal& why);
std::string_view describeRefusal(Refusal why);

// A URL reduced to what a log may hold: scheme, host and port as written (only printable ASCII,
// at most 64 characters each) and the path with every segment the API does not name (the token
// first of all) replaced by its length, as "<43>"; a user part, query or fragment by its length.
std::string urlShape(std::string_view url);

// A short name for the exam a token stands for, which the server's team can compute from the
// token alone: the first 8 hex digits of its SHA-256 (printf %s TOKEN | sha256sum | cut -c1-8).
// The log names a request by it, since the token itself must never be written there.
std::string examTag(std::string_view token);
// The SHA-256 of an approved URL's text in 64 lower-case hex digits: what binds files kept on
// disk to their transfer without writing its token there. Empty when no digest is to be had.
std::string urlKey(std::string_view url);
// "exam <tag>: ", the start of every log line about that request; empty for no tag.
std::string aboutExam(std::string_view tag);

// What the connector makes of a request's manifest URL, from one reading of it: approved or
// refused (and by which rule), its shape for the log, and its exam's tag whenever its path is
// the manifest's, refused or not (a link from a foreign server still names the exam it copies).
struct ManifestVerdict {
    std::optional<ApprovedManifest> approved;
    Refusal why = Refusal::unparsable;  // when refused
    std::string shape;                  // as urlShape gives it
    std::string tag;                    // empty when the path holds no token
};
ManifestVerdict judgeManifestUrl(std::string_view url,
                                 const ServerOrigins& origins = configuredOrigins());

inline bool approvedManifest(std::string_view url,
                             const ServerOrigins& origins = configuredOrigins()) {
    return approveManifest(url, origins).has_value();
}

}  // namespace pralo
