#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/Md5.hpp"
#include "platform/Folder.hpp"

namespace pralo {

// How much of an instance's beginning a download keeps in memory for the checks after it.
inline constexpr std::size_t keptHeadBytes = 64 * 1024;

// What a download of one instance kept when its answer stopped part-way, for the next attempt to
// ask for the rest (`Range: bytes=N-`) instead of starting again from the first byte: the open
// file (unnamed, or under the name the attempts share), its digest so far and its first bytes,
// and what the first answer said of the whole (its length, "X-Dicom-MD5" and content type), which
// the ranged answer must repeat. Only an answer that announced its length leaves anything to
// continue. The caller holds one across the attempts of one instance, same folder and name, or
// takes up what an earlier run kept (`adopt`); a download that succeeds, or whose bytes cannot be
// continued, leaves it empty. A named file that goes with its bytes is removed under `name`.
class PartialDownload {
  public:
    PartialDownload() = default;
    PartialDownload(const PartialDownload&) = delete;
    PartialDownload& operator=(const PartialDownload&) = delete;

    // Bytes a next attempt would continue after; 0 when it starts from the first.
    std::uint64_t kept() const { return resumable() ? kept_ : 0; }
    // The whole length the first answer announced; 0 when nothing is kept.
    std::uint64_t total() const { return resumable() ? total_ : 0; }

    // Takes up what an earlier run kept: `file` (open for reading and writing) holds the first
    // bytes of a body whose first answer announced `total`, `digest` (lower case) and `type`.
    // Its bytes are read once for their digest and first bytes. False, and nothing kept, when
    // there is nothing to continue (none, or all of them) or the file cannot be read.
    bool adopt(File file, std::uint64_t total, std::string digest, std::string type);

    // What a whole answer's body begins with, told once its file exists: that file and what the
    // answer says of the whole (its length, 0 for none, "X-Dicom-MD5" and content type). The
    // caller may name the file and write down the rest, so a later run can take it up; it must
    // not throw.
    struct Whole {
        const File& file;
        std::uint64_t total;
        std::string_view digest;
        std::string_view type;
    };
    std::function<void(const Whole&)> onWhole;
    // Told after each piece of a body is written: the bytes kept so far, the kept ones of an
    // earlier attempt included, and the whole length (0 for none). It must not throw.
    std::function<void(std::uint64_t kept, std::uint64_t total)> onBytes;

  private:
    friend class Transport;
    bool resumable() const { return file_ && kept_ > 0 && kept_ < total_; }
    // Back to nothing kept (the file closed: an unnamed one is gone, a named one keeps its name).
    void clear();
    // Drops the bytes kept, keeping the file, for a body from its first byte.
    Result<void> startOver();

    File file_;
    std::uint64_t kept_ = 0;   // bytes in the file and the digest, from the body's first
    std::uint64_t total_ = 0;  // the first answer's Content-Length; 0 when it gave none
    std::string announced_;    // its "X-Dicom-MD5", in lower case
    std::string contentType_;  // its Content-Type, as sent
    std::string head_;         // the body's first bytes, up to `keptHeadBytes`
    Md5 digest_;
};

}  // namespace pralo
