// Manifest URL approval on any text. An approved URL must keep its shape when the connector
// derives URLs from its parts: the manifest rebuilt from them is approved again with the same
// parts, and every sibling stays in the manifest's folder on the same origin.

#include "FuzzCheck.hpp"
#include "rules/Approval.hpp"

using namespace pralo;
using pralo::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ServerOrigins origins{"192.0.2.10", "192.0.2.11"};
    const auto approved = approveManifest(fuzz::text(data, size), origins);
    if (!approved) return 0;

    const bool server = approved->scheme == "https" &&
                        (approved->host == origins.first || approved->host == origins.second) &&
                        approved->port.value_or(443) == 443;
    const bool loopback = approved->scheme == "http" &&
                          (approved->host == "127.0.0.1" || approved->host == "localhost") &&
                          approved->port == 8080;
    expect(server || loopback, "approved origin is a server origin or the loopback");

    const std::string manifest = approved->sibling("manifest");
    const auto again = approveManifest(manifest, origins);
    expect(again.has_value(), "the manifest URL rebuilt from the parts is approved");
    expect(again->scheme == approved->scheme && again->host == approved->host &&
               again->port == approved->port && again->path == approved->path,
           "re-approval sees the same parts");

    const std::string folder =
        manifest.substr(0, manifest.size() - std::string_view("manifest").size());
    expect(approved->sibling("progress") == folder + "progress", "progress beside the manifest");
    return 0;
}
