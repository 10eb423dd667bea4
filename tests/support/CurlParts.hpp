#pragma once

// Header-only, so the fuzz targets read curl's URL handles the same way without the test library.

#include <curl/curl.h>

#include <optional>
#include <string>

namespace pralo::test {

// What curl holds of a URL, part by part, as it would use it: absent where it holds no such part;
// the port is the scheme's default when none is set.
struct CurlParts {
    std::optional<std::string> scheme, user, password, options, host, port, path, query, fragment;
    bool operator==(const CurlParts&) const = default;
};

inline std::optional<std::string> curlPart(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

inline CurlParts curlParts(CURLU* url) {
    return {curlPart(url, CURLUPART_SCHEME),   curlPart(url, CURLUPART_USER),
            curlPart(url, CURLUPART_PASSWORD), curlPart(url, CURLUPART_OPTIONS),
            curlPart(url, CURLUPART_HOST),     curlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT),
            curlPart(url, CURLUPART_PATH),     curlPart(url, CURLUPART_QUERY),
            curlPart(url, CURLUPART_FRAGMENT)};
}

// What curl's own parser makes of a URL text; absent when it takes none.
inline std::optional<CurlParts> curlReads(const std::string& text) {
    CURLU* url = curl_url();
    if (url == nullptr) return std::nullopt;
    std::optional<CurlParts> parts;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) parts = curlParts(url);
    curl_url_cleanup(url);
    return parts;
}

}  // namespace pralo::test
