// Manifest URL approval on any text (or on a URL shaped by the input, see UrlShapes.hpp). An
// approved URL must keep its shape when the connector derives URLs from its parts: the manifest
// rebuilt from them is approved again with the same parts, and every sibling stays in the
// manifest's folder on the same origin.

#include "FuzzCheck.hpp"
#include "UrlShapes.hpp"
#include "rules/Approval.hpp"

using namespace pralo;
using pralo::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ServerOrigins origins{"192.0.2.10", "192.0.2.11"};
    const auto approved = approveManifest(fuzz::shapedUrl(data, size), origins);
    if (!approved) return 0;

    const bool server = approved->scheme == "https" &&
                        (approved->host == origins.first || approved->host == origins.second) &&
                        approved->port.value_or(443) == 443;
    const bool loopback = approved->scheme == "http" &&
                          (approved->host == "127.0.0.1" || approved->host == "localhost") &&
                          approved->port == 8080;
    expect(server || loopback, "approved origin is a server origin or the loopback");

    // The manifest is fetched at the URL rebuilt from the parts, its last segment written plainly.
    const std::string folder = approved->path.substr(0, approved->path.rfind('/') + 1);
    const auto again = approveManifest(approved->sibling("manifest"), origins);
    expect(again.has_value(), "the manifest URL rebuilt from the parts is approved");
    expect(again->scheme == approved->scheme && again->host == approved->host &&
               again->port == approved->port && again->path == folder + "manifest",
           "re-approval sees the same parts");
    expect(approved->sibling("progress") == approved->origin() + folder + "progress",
           "progress beside the manifest");
    return 0;
}
