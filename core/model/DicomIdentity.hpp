#pragma once

#include <cstddef>
#include <optional>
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

// How much of a file the reader goes through in search of the identity, counted as the parser
// sees it (inflated, for a deflated dataset). Real headers hold these UIDs within their first few
// KiB; the bound stops a hostile file from making the reader inflate or skip without end.
inline constexpr std::size_t maxIdentityBytes = std::size_t{64} << 20;

// How much of a file's beginning, counted the same way, is held to one order of tags: the header
// a download keeps in memory. The identity must not depend on which of two copies of an element a
// reader keeps, nor on whether it sorts what it reads, so the top level of the file (the file meta
// information, then the dataset, as one run) must ascend, without repeats, through every element
// read up to the identity and on through every element header within these first bytes.
inline constexpr std::size_t orderedHeaderBytes = std::size_t{64} << 10;

// Reads the identity from a DICOM file: 128-byte preamble, "DICM", file meta information, then
// the dataset in the transfer syntax the meta names (explicit or implicit VR little endian,
// deflated explicit VR little endian, or any other DCMTK knows). A plainly encoded file in explicit
// or implicit VR little endian is walked by hand; every other file, and every file that walk
// declines, is parsed with DCMTK, and both give the same answer. `head` is the file's first bytes
// already in memory; the rest comes from `fd` at offset head.size() onwards, read with pread and
// only when the parse gets there (fd is -1 when `head` is the whole file). The file is never
// opened by path and the descriptor's offset is left alone. The identity is read up to the first
// top-level element past (0020,000E), the stop; the top level is then read on to the end of
// orderedHeaderBytes for its order alone. Element values longer than a UID are skipped, never held.
//
// Absent when the identity cannot be read: no "DICM", a transfer syntax DCMTK does not know, a
// parse error or an end of file before the stop, one of the four elements missing, empty, too
// long or not a plain value, a top-level tag that repeats or goes backwards, a parse of the top
// level that ends short of orderedHeaderBytes and of the file's end, or a bound reached
// (maxIdentityBytes, too many elements, nesting too deep). Safe to call from several threads at
// once. The first call silences DCMTK's dcmdata logger for the whole process: the connector has
// no console to write to.
std::optional<DicomIdentity> readDicomIdentity(std::string_view head, int fd);

// True when the file is the instance the manifest names: both SOP Instance UIDs equal `sopUid`,
// and the series and study UIDs equal `seriesUid` and `studyUid`. Exact comparison; an empty
// expected value never matches.
bool sameInstance(const DicomIdentity& identity, std::string_view sopUid,
                  std::string_view seriesUid, std::string_view studyUid);

// The two readers readDicomIdentity puts together, apart so that tests can hold one to the other.
namespace detail {

// DCMTK's parse alone, for any file: what readDicomIdentity answers whenever the walk declines.
std::optional<DicomIdentity> readDicomIdentityWithDcmtk(std::string_view head, int fd);

// What the walk makes of a file: the identity, a refusal, or neither (it declines).
struct Walked {
    std::optional<DicomIdentity> identity;
    bool refused = false;  // a top-level tag repeats or goes backwards: no identity
};

// The walk alone. It answers only for a file in explicit or implicit VR little endian whose file
// meta information, elements and sequences, up to the stop and on through the top level of the
// first orderedHeaderBytes, are all encoded plainly (even lengths that fit, known VRs, sequences
// at most 8 deep, each within those bytes), and then gives exactly what DCMTK would: the identity,
// or a refusal where a tag repeats or goes backwards. It declines everything else, including
// every file whose identity cannot be read for another reason. It never reads past `head`; it
// asks `fd` only for the file's length, to know whether `head` holds all of those first bytes.
Walked readDicomIdentityWalked(std::string_view head, int fd);

}  // namespace detail

}  // namespace pralo
