#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pralo {

// One DICOM instance of a transfer.
struct Image {
    std::string id;  // names the download resource, the unit of reports and of the journal
    std::string seriesUID;
    std::string sopUID;
};

// What the server's manifest names: the study, the series to show and every instance.
struct Manifest {
    std::int64_t version = 0;
    std::string studyUID;
    std::string displaySeriesUID;
    std::vector<Image> instances;  // document order
    std::int64_t parallel = 0;     // decoded and kept; the transfer's width is fixed
};

inline constexpr std::size_t maxInstances = 50000;

// Decodes the manifest JSON strictly: every member present with its exact JSON type, integers
// exact and within 64 bits, strings untouched, unknown members ignored. Of an "instances" array
// longer than `maxInstances` only the first `maxInstances` + 1 entries are decoded (enough for
// `validateManifest` to refuse it). A failure throws PlatformError("simdjson", <simdjson error
// code>), not a ConnectorError.
Manifest decodeManifest(std::string_view bytes);

// True when the manifest may be transferred: version 1, valid study and display series UIDs,
// 1 to 50000 instances, each with a valid id, series UID and SOP UID.
bool validateManifest(const Manifest& manifest);

// Each id once, as downloads, deliveries, reports and the journal count them. A later entry that
// repeats an earlier one (same id, series and SOP UID) goes: one instance, one file in the
// viewer. False, and the manifest left as it was, when one id names two different instances:
// the download would bring one of them, and the other would count as delivered without ever
// arriving.
bool keepEachIdOnce(Manifest& manifest);

}  // namespace pralo
