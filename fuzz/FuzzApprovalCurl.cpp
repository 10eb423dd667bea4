// Differential: for every text the approval accepts, curl's URL parser, which the transport
// fetches with, must see the same scheme, host and port, on the text itself and on the URLs the
// transport derives from the approved parts (there also the same path).

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "FuzzCheck.hpp"
#include "UrlShapes.hpp"
#include "platform/Curl.hpp"
#include "rules/Approval.hpp"

using namespace pralo;
using pralo::fuzz::expect;

namespace {

struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

// What curl makes of `text`, compared with what the approval saw.
void agree(const std::string& text, const ApprovedManifest& approved, const char* path) {
    expect(text.find('\0') == std::string::npos, "no NUL that would cut the text for curl");
    std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
    expect(url != nullptr, "curl_url");
    expect(curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK,
           "curl parses what the approval accepted");
    const int defaultPort = approved.scheme == "https" ? 443 : 80;
    expect(part(url.get(), CURLUPART_SCHEME) == approved.scheme, "same scheme");
    expect(part(url.get(), CURLUPART_HOST) == approved.host, "same host");
    expect(part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) ==
               std::to_string(approved.port.value_or(defaultPort)),
           "same port");
    expect(!part(url.get(), CURLUPART_USER) && !part(url.get(), CURLUPART_PASSWORD) &&
               !part(url.get(), CURLUPART_OPTIONS) && !part(url.get(), CURLUPART_QUERY) &&
               !part(url.get(), CURLUPART_FRAGMENT),
           "no user, password, options, query or fragment");
    if (path != nullptr) expect(part(url.get(), CURLUPART_PATH) == path, "same path");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ServerOrigins origins{"192.0.2.10", "192.0.2.11"};
    initCurlOnce();
    const std::string text = fuzz::shapedUrl(data, size);
    const auto approved = approveManifest(text, origins);
    if (!approved) return 0;

    agree(text, *approved, nullptr);
    const std::string folder = approved->path.substr(0, approved->path.rfind('/') + 1);
    for (const char* resource : {"manifest", "progress", "files/0123456789abcdef0123"})
        agree(approved->sibling(resource), *approved, (folder + resource).c_str());
    return 0;
}
