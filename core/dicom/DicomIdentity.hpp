#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/File.hpp"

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

// The two readers readDicomIdentity puts together, apart so that tests can hold one to the other.
namespace detail {

// DCMTK's parse alone, for any file: what readDicomIdentity answers whenever the walk declines.
std::optional<DicomIdentity> readDicomIdentityWithDcmtk(std::string_view head, const File* rest);

// What the walk makes of a file: the identity, a refusal, or neither (it declines).
struct Walked {
    std::optional<DicomIdentity> identity;
    bool refused = false;  // a top-level tag repeats or goes backwards: no identity
};

// The walk alone. It answers only for a file in explicit or implicit VR little endian whose file
// meta information, elements and sequences up to the stop are all encoded plainly (even lengths
// that fit, known VRs, sequences at most 8 deep) within `head` and its first 64 KiB, and then
// gives exactly what DCMTK's parse would: the identity, or a refusal where a tag repeats or goes
// backwards, there or in the rest of the top level (readTopLevel, which both share). It declines
// everything else, including every file whose identity cannot be read for another reason.
Walked readDicomIdentityWalked(std::string_view head, const File* rest);

// Whether the two bytes after a first tag read as a VR (two capital letters): pydicom takes the
// encoding of the file meta information and of the dataset from them, whatever the transfer
// syntax says, so a dataset whose first element says otherwise is read two ways, and has no
// identity.
inline bool looksExplicit(const char* at) {
    const auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
    return capital(at[0]) && capital(at[1]);
}

// A forward reader of the bytes a parse goes on through: the file, or DCMTK's inflated stream.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Up to `n` bytes from the current position on; fewer only at the end or on a failure.
    virtual std::size_t read(char* out, std::size_t n) = 0;
    // Moves to `position`: false when the end comes first, or when the source cannot go back.
    virtual bool seek(std::uint64_t position) = 0;
    // A read failed, or a bound was reached: its end is not the file's.
    virtual bool failed() const = 0;
    // How long it is, where that is known.
    virtual std::optional<std::uint64_t> size() { return std::nullopt; }
};

struct Encoding {
    bool explicitVr = true;
    bool bigEndian = false;
};

// The file meta information as every reader steps through it: group 0002 from the marker on,
// each value skipped by its length, up to the first other group. Not `ok` when a header cannot be
// read alike by every reader, a value runs past the end or a tag does not ascend.
struct MetaAsRead {
    bool ok = false;
    std::uint64_t datasetStart = 0;          // where the first other group starts
    std::uint32_t last = 0;                  // its last tag
    std::optional<std::string> sop, syntax;  // (0002,0003) and (0002,0010), as UIDs are read
};
MetaAsRead readMetaAsEveryReader(std::string_view memory, ByteSource& file);

// The dataset's top level as every reader steps through it, from `at` to the end of `source`:
// every element header ascends above `previous`, each value stepped over by its length,
// sequences and encapsulated pixel data walked item by item and required to fit, until the end
// or until trailing bytes that hold none of the four tags (`holds`). Only headers are read (at
// most about a million), the UIDs before the stop, and the trailing bytes; `memory` holds the
// source's first bytes, read in place, and `source` stands at `at`. `datasetStart`: `at` is where
// the dataset starts, whose first element must show the encoding the transfer syntax names.
struct TopLevelAsRead {
    bool holds = false;
    std::uint64_t stopAt = 0;  // the first element from the stop on, the trailing bytes or the end
    std::optional<std::string> sop, study, series;  // as UIDs are read, before the stop
};
TopLevelAsRead readTopLevel(std::string_view memory, std::uint64_t at, ByteSource& source,
                            std::uint32_t previous, Encoding encoding, bool datasetStart);

// The file as a ByteSource: `head` from memory, then `rest` from head.size() on, read at offsets
// (null: `head` is the whole file).
class FileBytes final : public ByteSource {
  public:
    FileBytes(std::string_view head, const File* rest, std::uint64_t at);
    std::size_t read(char* out, std::size_t n) override;
    bool seek(std::uint64_t position) override;
    bool failed() const override { return failed_; }
    // The file's length (asked for once); absent when it cannot be known.
    std::optional<std::uint64_t> size() override;

  private:
    std::string_view head_;
    const File* rest_;
    std::uint64_t position_;
    std::optional<std::uint64_t> size_;
    bool sized_ = false, failed_ = false;
};

}  // namespace detail

}  // namespace pralo
