#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pralo {

// Which instance a DICOM file says it is: its SOP Instance UID, stated twice, and the series and
// study it belongs to. Each value is as the file holds it, less its trailing NUL or space padding.
struct DicomIdentity {
    std::string metaSopInstanceUid;  // (0002,0003) Media Storage SOP Instance UID, file meta
    std::string sopInstanceUid;      // (0008,0018) SOP Instance UID, dataset
    std::string seriesInstanceUid;   // (0020,000E) Series Instance UID, dataset
    std::string studyInstanceUid;    // (0020,000D) Study Instance UID, dataset

    friend bool operator==(const DicomIdentity&, const DicomIdentity&) = default;
};

// A DICOM file opens with a 128-byte preamble and then "DICM": no other rule tells a DICOM file
// from any other bytes.
inline constexpr std::size_t dicomPreambleBytes = 128;
inline constexpr std::size_t dicomMarkedBytes = dicomPreambleBytes + 4;

// True when `head`, a file's first bytes, holds "DICM" after the preamble.
inline bool hasDicomMarker(std::string_view head) {
    return head.size() >= dicomMarkedBytes && head.substr(dicomPreambleBytes, 4) == "DICM";
}

// How much of a file DCMTK's parse goes through in search of the identity, counted as the parser
// sees it (inflated, for a deflated dataset, whose rest is inflated up to this bound too). Real
// headers hold these UIDs within their first few KiB; the bound stops a hostile file from making
// the reader inflate or skip without end.
inline constexpr std::size_t maxIdentityBytes = std::size_t{64} << 20;

}  // namespace pralo
