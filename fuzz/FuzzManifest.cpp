// The server's manifest: strict decoding, validation, then each id once. A decoding failure is a
// PlatformError; anything else thrown, and any crash, is a fault.

#include <map>
#include <utility>

#include "FuzzCheck.hpp"
#include "model/Manifest.hpp"
#include "rules/ConnectorError.hpp"

using namespace pralo;
using pralo::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Manifest manifest;
    try {
        manifest = decodeManifest(fuzz::text(data, size));
    } catch (const PlatformError& error) {
        expect(error.domain == "simdjson", "a decoding failure names the JSON reader");
        return 0;
    }
    if (!validateManifest(manifest)) return 0;

    expect(manifest.version == 1, "version 1");
    expect(!manifest.instances.empty() && manifest.instances.size() <= maxInstances,
           "1 to 50000 instances");
    // An accepted id becomes a file name and a URL path segment: nothing in it may steer either.
    static constexpr std::string_view steering("/.\\%?#\0", 7);
    for (const Image& image : manifest.instances)
        expect(!image.id.empty() && image.id.find_first_of(steering) == std::string::npos,
               "instance id is a plain name");

    // Kept, every id stands once for the instance each of its entries named; refused, one id
    // named two instances and nothing was dropped.
    std::map<std::string, std::pair<std::string, std::string>> named;
    bool conflict = false;
    for (const Image& image : manifest.instances) {
        const auto [entry, added] = named.try_emplace(image.id, image.seriesUID, image.sopUID);
        conflict = conflict || entry->second != std::make_pair(image.seriesUID, image.sopUID);
    }
    const std::size_t given = manifest.instances.size();
    const bool kept = keepEachIdOnce(manifest);
    expect(kept == !conflict, "refused exactly when one id names two instances");
    expect(kept ? manifest.instances.size() == named.size() : manifest.instances.size() == given,
           "each id once, or the manifest as it was");
    for (const Image& image : manifest.instances)
        expect(!kept || named.at(image.id) == std::make_pair(image.seriesUID, image.sopUID),
               "an id keeps its instance");
    return 0;
}
