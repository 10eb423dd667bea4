// Differential: for every text the approval accepts, curl must reach the same scheme, host and
// port. The transport hands curl the approved parts one by one (`net::targetUrl`): the handle it
// builds must hold exactly those parts, the intended path decoded, and nothing else. curl's own
// parser must agree too, on the text itself, on the URLs rebuilt from the parts as text, and on
// the text curl makes of the handle, so no reading of any of them leads elsewhere.

#include <curl/curl.h>

#include <optional>
#include <string>

#include "FuzzCheck.hpp"
#include "UrlShapes.hpp"
#include "net/TargetUrl.hpp"
#include "platform/Curl.hpp"
#include "rules/Approval.hpp"
#include "support/CurlParts.hpp"

using namespace pralo;
using pralo::fuzz::expect;

namespace {

// What curl holds, compared with what the approval saw.
void agree(const test::CurlParts& parts, const ApprovedManifest& approved,
           const std::string* path) {
    const int defaultPort = approved.scheme == "https" ? 443 : 80;
    expect(parts.scheme == approved.scheme, "same scheme");
    expect(parts.host == approved.host, "same host");
    expect(parts.port == std::to_string(approved.port.value_or(defaultPort)), "same port");
    expect(!parts.user && !parts.password && !parts.options && !parts.query && !parts.fragment,
           "no user, password, options, query or fragment");
    if (path != nullptr) expect(parts.path == *path, "same path");
}

// What curl's parser makes of `text`.
void agree(const std::string& text, const ApprovedManifest& approved, const std::string* path) {
    expect(text.find('\0') == std::string::npos, "no NUL that would cut the text for curl");
    const auto parts = test::curlReads(text);
    expect(parts.has_value(), "curl parses what the approval accepted");
    agree(*parts, approved, path);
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
    for (const char* resource : {"manifest", "progress", "files/0123456789abcdef0123"}) {
        const std::string path = folder + resource;
        agree(approved->sibling(resource), *approved, &path);

        const auto url = net::targetUrl(*approved, resource);
        expect(static_cast<bool>(url), "curl takes every approved part as it is");
        const auto decoded = percentDecode(path);
        expect(decoded.has_value(), "an approved path decodes");
        agree(test::curlParts(url->get()), *approved, &*decoded);
        const auto made = test::curlPart(url->get(), CURLUPART_URL);
        expect(made.has_value(), "curl makes a URL of the parts");
        agree(*made, *approved, &*decoded);
    }
    return 0;
}
