#pragma once

#include <optional>
#include <string_view>

#include "dicom/DicomFile.hpp"
#include "platform/File.hpp"

namespace pralo {

// Reads the identity from a DICOM file: 128-byte preamble, "DICM", file meta information, then
// the dataset in the transfer syntax the meta names (explicit or implicit VR little endian,
// deflated explicit VR little endian, or any other DCMTK knows). A plainly encoded file in explicit
// or implicit VR little endian is walked by hand; every other file, and every file that walk
// declines, is parsed with DCMTK, and both give the same answer. `head` is the file's first bytes
// already in memory; the rest comes from `rest` at offset head.size() onwards, read at offsets in
// large windows and only when the reader gets there (null when `head` is the whole file). The
// file is never opened by path and its offset is left alone. The identity is read up
// to the first top-level element past (0020,000E), the stop; from there the top level is read on
// to the end of the file for its order alone. Element values longer than a UID are skipped, never
// held. DCMTK's parse is held to what every reader reads (readMetaAsEveryReader, readTopLevel): the
// same meta group, the same stop and the same four UIDs, or no identity.
//
// The identity must not depend on which of two copies of an element a reader keeps, nor on
// whether it sorts what it reads: the top level of the whole file (the file meta information,
// then the dataset, as one run) must ascend, without repeats. Trailing bytes that are no element
// (too few for a header, a value running past the end, zeros, an item or delimiter at the top
// level, or anything else the reader cannot step over the way every reader does) are padding,
// unless they hold the tag of one of the four elements anywhere: a reader that goes on through
// them differently could meet a second copy there.
//
// Absent when the identity cannot be read: no "DICM", a transfer syntax DCMTK does not know, a
// parse error or an end of file before the stop, one of the four elements missing, empty, too
// long or not a plain value, a top-level tag that repeats or goes backwards, one of the four tags
// in trailing bytes, or a bound reached (maxIdentityBytes, too many elements, nesting too deep).
// Safe to call from several threads at once. The first call silences DCMTK's dcmdata logger for
// the whole process: the connector has no console to write to.
std::optional<DicomIdentity> readDicomIdentity(std::string_view head, const File* rest);

// True when the file is the instance the manifest names: both SOP Instance UIDs equal `sopUid`,
// and the series and study UIDs equal `seriesUid` and `studyUid`. Exact comparison; an empty
// expected value never matches.
bool sameInstance(const DicomIdentity& identity, std::string_view sopUid,
                  std::string_view seriesUid, std::string_view studyUid);

// DCMTK's parse alone, for any file: what readDicomIdentity answers whenever the walk declines;
// apart so that tests can hold the two readers to each other.
namespace detail {
std::optional<DicomIdentity> readDicomIdentityWithDcmtk(std::string_view head, const File* rest);
}  // namespace detail

}  // namespace pralo
