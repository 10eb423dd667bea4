#pragma once

// The hand-written walk of a file's element headers: alone (readDicomIdentityWalked), and the
// steps through the file meta information and the dataset's top level that DCMTK's parse is held
// to as well.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dicom/DicomFile.hpp"
#include "platform/File.hpp"

namespace pralo {

namespace detail {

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
