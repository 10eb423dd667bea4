#include "net/TargetUrl.hpp"

#include <optional>
#include <string>

#include "rules/Url.hpp"

namespace pralo::net {

namespace {

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The path as the approval judged it, each segment decoded, for curl to send as it is: curl's
// part setter rewrites the escapes it is given, and a server could read an escaped dot or slash
// as a step or a separator. Absent unless every segment decodes to plain characters, and none is
// empty or a dot segment.
std::optional<std::string> plainPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string plain;
    for (;;) {
        path.remove_prefix(1);
        const auto slash = path.find('/');
        const auto segment = percentDecode(path.substr(0, slash));
        if (!segment || segment->empty() || *segment == "." || *segment == "..")
            return std::nullopt;
        for (const char c : *segment)
            if (!unreserved(c)) return std::nullopt;
        plain += '/';
        plain += *segment;
        if (slash == std::string_view::npos) return plain;
        path.remove_prefix(slash);
    }
}

}  // namespace

Result<UrlHandle, CURLUcode> targetUrl(const ApprovedManifest& manifest,
                                       std::string_view resource) {
    if (manifest.scheme != "https" && manifest.scheme != "http") return CURLUE_UNSUPPORTED_SCHEME;
    const auto path = plainPath(manifest.pathOf(resource));
    if (!path) return CURLUE_MALFORMED_INPUT;
    // A NUL would end the part where curl reads it, short of what was approved.
    if (manifest.host.find('\0') != std::string::npos) return CURLUE_BAD_HOSTNAME;

    UrlHandle url(curl_url());
    if (!url) return CURLUE_OUT_OF_MEMORY;
    const auto set = [&url](CURLUPart part, const std::string& text) {
        return curl_url_set(url.get(), part, text.c_str(), 0);
    };
    if (const auto refused = set(CURLUPART_SCHEME, manifest.scheme)) return refused;
    if (const auto refused = set(CURLUPART_HOST, manifest.host)) return refused;
    if (manifest.port)
        if (const auto refused = set(CURLUPART_PORT, std::to_string(*manifest.port)))
            return refused;
    if (const auto refused = set(CURLUPART_PATH, *path)) return refused;
    return url;
}

}  // namespace pralo::net
