// Request intake: a URL of the connector's own scheme, its "url" item taken out and approved.
// Whatever manifest URL comes out must come out again, byte for byte, from a request that
// carries it fully percent-encoded.

#include <string>

#include "FuzzCheck.hpp"
#include "main/RequestUrl.hpp"
#include "rules/Approval.hpp"
#include "support/RequestUrls.hpp"

using namespace pralo;
using pralo::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ServerOrigins origins{"192.0.2.10", "192.0.2.11"};
    const auto manifest = manifestUrlOfRequest(fuzz::text(data, size));
    if (!manifest) return 0;
    (void)approveManifest(*manifest, origins);

    const auto again = manifestUrlOfRequest(test::requestFor(*manifest));
    expect(again == manifest, "the manifest URL survives being carried encoded");
    return 0;
}
