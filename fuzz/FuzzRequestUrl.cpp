// Request intake: a URL of the connector's own scheme, its "url" item taken out and approved.
// Whatever manifest URL comes out must come out again, byte for byte, from a request that
// carries it fully percent-encoded.

#include <string>

#include "FuzzCheck.hpp"
#include "main/RequestUrl.hpp"
#include "rules/Approval.hpp"

using namespace pralo;
using pralo::fuzz::expect;

namespace {

std::string encoded(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                           byte == '_' || byte == '~';
        if (plain) {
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ServerOrigins origins{"192.0.2.10", "192.0.2.11"};
    const auto manifest = manifestUrlOfRequest(fuzz::text(data, size));
    if (!manifest) return 0;
    (void)approveManifest(*manifest, origins);

    const auto again = manifestUrlOfRequest("pralo-osirix://download?url=" + encoded(*manifest));
    expect(again == manifest, "the manifest URL survives being carried encoded");
    return 0;
}
