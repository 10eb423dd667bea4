// A downloaded instance's header, read to prove which instance the file is. Whatever the bytes,
// the reader answers without crashing and within its bounds; what it reads is four UIDs of 1 to
// 64 characters without padding; it gives the same answer whether the bytes are all in memory or
// split between memory and a file; and the hand-written walk, whenever it answers or
// refuses (a top-level tag that repeats or goes backwards), answers what DCMTK's parse does
// (declining is always allowed).

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "FuzzCheck.hpp"
#include "dicom/DicomIdentity.hpp"
#include "dicom/DicomWalk.hpp"

using namespace pralo;
using pralo::fuzz::expect;

namespace {

// The input as a file: an anonymous one in memory, rewritten for each input.
const File& fileOf(std::string_view bytes) {
    static const File file{Descriptor(::memfd_create("dicom-identity", MFD_CLOEXEC))};
    const int fd = file.fd();
    expect(fd >= 0, "memfd_create");
    expect(::ftruncate(fd, 0) == 0 &&
               ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
           "writing the input to its file");
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::text(data, size);
    const auto identity = readDicomIdentity(bytes, nullptr);
    const auto parsed = detail::readDicomIdentityWithDcmtk(bytes, nullptr);
    expect(identity == parsed, "the same answer as DCMTK's parse");
    const auto walked = detail::readDicomIdentityWalked(bytes, nullptr);
    expect(!walked.identity || walked.identity == parsed,
           "the walk answers what DCMTK's parse does, or declines");
    expect(!walked.refused || !parsed, "what the walk refuses, DCMTK's parse refuses");

    // The first half in memory, the rest through the descriptor.
    const std::string_view half = bytes.substr(0, size / 2);
    const File& file = fileOf(bytes);
    const auto split = readDicomIdentity(half, &file);
    expect(split == identity, "the same answer with the bytes split between memory and a file");
    const auto walkedHalf = detail::readDicomIdentityWalked(half, &file);
    expect(!walkedHalf.identity || walkedHalf.identity == parsed,
           "the walk of a head answers what DCMTK's does");
    expect(!walkedHalf.refused || !parsed, "the walk of a head refuses what DCMTK's does");

    if (!identity) return 0;
    for (const std::string* uid : {&identity->metaSopInstanceUid, &identity->sopInstanceUid,
                                   &identity->seriesInstanceUid, &identity->studyInstanceUid}) {
        expect(!uid->empty() && uid->size() <= 64, "a UID of 1 to 64 characters");
        expect(uid->back() != '\0' && uid->back() != ' ', "no trailing padding");
    }
    expect(sameInstance(*identity, identity->sopInstanceUid, identity->seriesInstanceUid,
                        identity->studyInstanceUid) ==
               (identity->metaSopInstanceUid == identity->sopInstanceUid),
           "the same instance as itself unless its two SOP Instance UIDs differ");
    return 0;
}
