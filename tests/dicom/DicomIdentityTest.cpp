/*
 * Tests reading a DICOM instance's identity, its SOP, series and study UIDs, from bytes in memory
 * and, where those stop short, from a file. Studies written once are the raw material; helpers
 * splice elements, repeats, padding and cuts into their bytes, and functions return tables of
 * named cases with the expected outcome. Some tests run readDicomIdentity alone; others hold the
 * walk, DCMTK's parse and the combined reader against each other. The last test writes the tables'
 * files out and hands them, with the answers, to a Python script. The helpers edit raw bytes, so
 * lengths and tag order are theirs and their callers' to keep right.
 */
#include "dicom/DicomIdentity.hpp"
#include "dicom/DicomWalk.hpp"

// clang-format off
#include <dcmtk/config/osconfig.h>  // must come before any other DCMTK header
// clang-format on
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "make-exam/Exam.hpp"
#include "support/TempDir.hpp"

namespace pralo {

// GoogleTest finds this by argument-dependent lookup when an expectation fails, so it stands
// outside the unnamed namespace below. Without it a mismatch would be printed as raw bytes.
void PrintTo(const DicomIdentity& identity, std::ostream* out) {
    *out << "{meta SOP '" << identity.metaSopInstanceUid << "', SOP '" << identity.sopInstanceUid
         << "', series '" << identity.seriesInstanceUid << "', study '" << identity.studyInstanceUid
         << "'}";
}

namespace {

namespace fs = std::filesystem;
using tools::ExamSyntax;

// What the manifest names for one instance.
struct Entry {
    // The tables fill this by position, so the order sop, series, study matters: all three are
    // strings, and a swap would still compile.
    std::string sop, series, study;
};

// A make-exam study in one syntax: two series of two small instances, with a fixed seed.
struct Study {
    // Instance i here and files[i] below are the same instance; the index is what ties expected
    // UIDs to bytes.
    tools::Exam exam;
    std::vector<std::string> files;  // bytes of each instance, manifest order

    Entry entry(std::size_t i) const {
        return {exam.instances[i].sopUID, exam.instances[i].seriesUID, exam.studyUID};
    }
    // An untouched file states its SOP Instance UID twice, in the meta group and in the dataset,
    // hence e.sop in both of the first two places.
    DicomIdentity identity(std::size_t i) const {
        const Entry e = entry(i);
        return {e.sop, e.sop, e.series, e.study};
    }
};

struct Studies {
    // Declared first because members are built in this order and write() needs the folder. It must
    // also live as long as the studies: later cases load the source files from disk again.
    test::TempDir root;
    Study explicitVr, implicitVr, deflated, other, big, bigImplicit;

    Studies() {
        // Each study gets a seed of its own, so that one study's UIDs can stand for "another
        // study" in a case on a second one.
        explicitVr = write(ExamSyntax::explicitLittleEndian, 1);
        implicitVr = write(ExamSyntax::implicitLittleEndian, 2);
        deflated = write(ExamSyntax::deflatedExplicitLittleEndian, 3);
        other = write(ExamSyntax::explicitLittleEndian, 4);
        // 80 * 1024 is 81920 bytes, against 65536 for 64 KiB, so what follows the pixel data lies
        // beyond the first 64 KiB.
        big = write(ExamSyntax::explicitLittleEndian, 5, 80 * 1024);  // past 64 KiB
        bigImplicit = write(ExamSyntax::implicitLittleEndian, 6, 80 * 1024);
    }

    Study write(ExamSyntax syntax, std::uint64_t seed, std::size_t bytes = 4096) {
        const tools::ExamSpec spec{.studies = 1,
                                   .seriesPerStudy = 2,
                                   .instancesPerSeries = 2,
                                   .instanceBytes = bytes,
                                   .seed = seed,
                                   .syntax = syntax};
        // The spec asks for one study, so element 0 is the whole result. Its file list starts
        // empty and is filled below.
        Study study{tools::writeExams(root.path(), spec).at(0), {}};
        // Reading in the order of exam.instances keeps the shared index true.
        for (const auto& instance : study.exam.instances)
            study.files.push_back(test::readFile(instance.file));
        return study;
    }
};

const Studies& studies() {
    // Built at the first call and kept until the process ends, so the tests share one set of files
    // and may hold references into it. The initialisation of a local static is thread-safe.
    static const Studies written;
    return written;
}

// Reads `bytes` as the connector would: the first `head` bytes from memory, the rest through a
// file holding all of them (none when `head` covers the whole).
std::optional<DicomIdentity> identityOf(const std::string& bytes, std::size_t head) {
    // A head at least as long as the bytes means there is nothing left to fetch, and the reader is
    // called without a file. This is also the path for `whole` and for empty input.
    if (head >= bytes.size()) return readDicomIdentity(bytes, nullptr);
    test::TempDir folder;
    const fs::path path = folder / "instance";
    test::writeFile(path, bytes);
    const File file{Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC))};
    // An ASSERT macro needs a function returning void, so a failed open is recorded here and the
    // run goes on.
    EXPECT_TRUE(file);
    return readDicomIdentity(std::string_view(bytes).substr(0, head), &file);
}

// The largest size_t, so no string is longer and identityOf takes the path without a file.
constexpr std::size_t whole = std::string::npos;

// Gives the first match, so a pattern has to be specific enough not to turn up earlier, in the
// meta group or inside a value. On a miss the test is marked as failed and npos is returned.
std::size_t offsetOf(const std::string& bytes, std::string_view what) {
    const std::size_t at = bytes.find(what);
    EXPECT_NE(at, std::string::npos);
    return at;
}

// Element headers in explicit VR little endian.
std::string le16(unsigned v) {
    // Low byte first: 0x0018 becomes 18 00. Bits above the sixteenth are dropped, so callers keep
    // v within 0xFFFF.
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string le32(std::uint32_t v) {
    // The low half goes first: 0x00012345 becomes 45 23 01 00.
    return le16(v & 0xFFFF) + le16(v >> 16);
}
std::string tag(unsigned group, unsigned element) {
    // Group and element are swapped separately, not as one 32-bit number: (0008,0018) becomes 08
    // 00 18 00.
    return le16(group) + le16(element);
}
// Adding the VR makes the pattern longer than the bare tag, which lowers the chance of a false
// match. It fits explicit VR files; implicit VR has no such two letters.
const std::string sopTag = tag(0x0008, 0x0018) + "UI";
const std::string seriesTag = tag(0x0020, 0x000E) + "UI";

// Where the dataset starts: after the preamble, "DICM" and the meta group, whose length the
// first meta element (0002,0000) states.
std::size_t datasetStart(const std::string& file) {
    // The group length element starts at 132: 4 bytes of tag, 2 of VR and 2 of length put its
    // value at 140 to 143.
    const std::string_view length = std::string_view(file).substr(140, 4);
    std::uint32_t metaLength = 0;
    // The number is little endian, so the loop starts at the highest byte. The cast keeps a byte
    // above 0x7F from being sign-extended into the sum.
    for (int i = 3; i >= 0; --i)
        metaLength = (metaLength << 8) | static_cast<unsigned char>(length[i]);
    // The length counts from the end of its own element, 132 + 12 = 144. With a stated length of
    // 192 the dataset starts at 336.
    return 132 + 12 + metaLength;
}

// The file with `elements` (encoded in the dataset's syntax) first in its dataset.
std::string withLeadingElements(const std::string& file, const std::string& elements) {
    std::string out = file;
    // Nothing is sorted or re-encoded. For a file that stays in order, the caller has to pass tags
    // lower than the dataset's first one.
    out.insert(datasetStart(file), elements);
    return out;
}

// `uid` with its last digit changed.
std::string otherLastDigit(std::string uid) {
    // A 9 goes down to 8 and other digits go up by one, so the length stays the same and no length
    // field needs a change: 1.2.39 gives 1.2.38, 1.2.30 gives 1.2.31.
    uid.back() = uid.back() == '9' ? '8' : static_cast<char>(uid.back() + 1);
    return uid;
}

// The file with its meta information's copy of the SOP Instance UID changed in its last digit.
std::string withOtherMetaSop(const std::string& file, const std::string& sop) {
    std::string out = file;
    // Skips the 8 header bytes, tag, VR and 16-bit length, to reach the value.
    const std::size_t value = offsetOf(out, tag(0x0002, 0x0003) + "UI") + 8;
    // Makes sure the right bytes are about to be changed; otherwise a case could pass on a file
    // damaged somewhere else.
    EXPECT_EQ(out.substr(value, sop.size()), sop);
    out.replace(value, sop.size(), otherLastDigit(sop));
    return out;
}

// The file with its dataset's SOP Instance UID holding `value` (padded with NUL to even length).
std::string withDatasetSop(const std::string& file, std::string value) {
    // DICM values have even length, so an odd one gets one NUL, which is counted in the length
    // written below.
    if (value.size() % 2 != 0) value += '\0';
    std::string out = file;
    const std::size_t header = offsetOf(out, sopTag);
    // The low byte of the length is enough, as a UID has at most 64 characters. It is read before
    // the value is replaced, since it tells how many old bytes to take out.
    const std::size_t length = static_cast<unsigned char>(out[header + 6]);
    out.replace(header + 8, length, value);
    // The header lies before the value, so its offset still holds after the replacement. The two
    // length bytes must match the new value or the next element would be read from the wrong
    // place.
    out.replace(header + 6, 2, le16(static_cast<unsigned>(value.size())));
    return out;
}

// What the manifest names, and what the file says, for the reader as the download calls it.
struct IdentityCase {
    const char* name;
    std::string bytes;
    std::size_t head;
    Entry entry;
    std::optional<DicomIdentity> identity;  // nullopt: absent
    // What sameInstance must say of the identity against `entry`. It is not looked at when the
    // identity is absent.
    bool same;
};

std::vector<IdentityCase> identityCases() {
    const Studies& s = studies();
    const std::string& file = s.explicitVr.files[0];
    const Entry entry = s.explicitVr.entry(0);
    const DicomIdentity identity = s.explicitVr.identity(0);
    DicomIdentity otherMeta = identity;
    // Such a file is still read, and both copies are reported as they stand. sameInstance then has
    // to reject it because the meta's copy differs, although the dataset's matches the manifest.
    otherMeta.metaSopInstanceUid = otherLastDigit(entry.sop);

    DicomIdentity spaceInside = identity;
    // Spaces at the end are padding and are dropped; one inside the value has to survive, and so
    // makes it a different UID.
    spaceInside.sopInstanceUid.insert(4, " ");

    const std::size_t sopAt = offsetOf(file, sopTag);
    // The first byte after the series UID element: 8 bytes of header, the value, and one pad byte
    // if its length is odd. For a UID of 45 characters that is 8 + 45 + 1 = 54 bytes past the tag.
    const std::size_t afterSeries =
        offsetOf(file, seriesTag) + 8 + entry.series.size() + entry.series.size() % 2;
    // `identity` speaks of the file and `same` of the manifest entry, so another instance's file
    // is read in full and yet does not match. A cut right after the series UID is still complete,
    // because the study UID (0020,000D) sorts before the series UID (0020,000E). The rows with
    // heads of 132, 0 and sopAt + 12 bytes pass an uncut file, so the rest must come from disk;
    // sopAt + 12 is 8 bytes of header and 4 of the value.
    return {
        {"explicit VR", file, whole, entry, identity, true},
        {"implicit VR", s.implicitVr.files[1], whole, s.implicitVr.entry(1),
         s.implicitVr.identity(1), true},
        {"deflated", s.deflated.files[2], whole, s.deflated.entry(2), s.deflated.identity(2), true},
        {"another instance's file", s.explicitVr.files[1], whole, entry, s.explicitVr.identity(1),
         false},
        {"another series",
         file,
         whole,
         {entry.sop, s.explicitVr.entry(2).series, entry.study},
         identity,
         false},
        {"another study",
         file,
         whole,
         {entry.sop, entry.series, s.other.exam.studyUID},
         identity,
         false},
        {"meta SOP UID not the dataset's", withOtherMetaSop(file, entry.sop), whole, entry,
         otherMeta, false},
        {"SOP UID padded with spaces", withDatasetSop(file, entry.sop + "  "), whole, entry,
         identity, true},
        {"SOP UID with a space inside", withDatasetSop(file, spaceInside.sopInstanceUid), whole,
         entry, spaceInside, false},
        {"cut in the file meta", file.substr(0, 200), whole, entry, std::nullopt, false},
        {"cut before the SOP Instance UID", file.substr(0, sopAt), whole, entry, std::nullopt,
         false},
        {"cut inside the SOP Instance UID", file.substr(0, sopAt + 12), whole, entry, std::nullopt,
         false},
        {"cut right after the series UID", file.substr(0, afterSeries), whole, entry, identity,
         true},
        {"deflated, cut before the UIDs",
         s.deflated.files[2].substr(0, datasetStart(s.deflated.files[2]) + 16), whole, entry,
         std::nullopt, false},
        {"empty", "", whole, entry, std::nullopt, false},
        {"no DICM", std::string(128, '\0') + "DICN" + file.substr(132), whole, entry, std::nullopt,
         false},
        {"text", std::string(4096, 'A'), whole, entry, std::nullopt, false},
        {"DICM then noise", file.substr(0, 132) + std::string(4096, '\xA5'), whole, entry,
         std::nullopt, false},
        {"no preamble", file.substr(128), whole, entry, std::nullopt, false},
        {"head ends at DICM", file, 132, entry, identity, true},
        {"nothing in memory", file, 0, entry, identity, true},
        {"head ends inside the SOP Instance UID", file, sopAt + 12, entry, identity, true},
        {"deflated, head ends in the dataset", s.deflated.files[2], 400, s.deflated.entry(2),
         s.deflated.identity(2), true},
    };
}

TEST(DicomIdentity, ReadsWhatTheFileSaysItIs) {
    for (const IdentityCase& c : identityCases()) {
        SCOPED_TRACE(c.name);
        const auto read = identityOf(c.bytes, c.head);
        // Stops the test at a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(read.has_value(), c.identity.has_value());
        if (!read) continue;
        EXPECT_EQ(*read, *c.identity);
        EXPECT_EQ(sameInstance(*read, c.entry.sop, c.entry.series, c.entry.study), c.same);
    }
}

// Shapes a hostile or unusual file puts before the UIDs, in explicit VR little endian.
std::string element(unsigned group, unsigned number, const char* vr, const std::string& value) {
    return tag(group, number) + vr + le16(static_cast<unsigned>(value.size())) + value;
}
// Long form header: two reserved bytes, then a 32-bit length, where 0xFFFFFFFF stands for
// undefined. Such a sequence ends at its delimiter, so content can be put in without computing
// sizes. The tag (0008,0006) sorts before the SOP Instance UID.
const std::string sequenceStart = tag(0x0008, 0x0006) + "SQ" + le16(0) + le32(0xFFFFFFFF);
// Items and delimiters have no VR even in explicit VR files: 4 bytes of tag and 4 of length. That
// is why the implicit VR cases can use the same constants.
const std::string itemStart = tag(0xFFFE, 0xE000) + le32(0xFFFFFFFF);
const std::string itemEnd = tag(0xFFFE, 0xE00D) + le32(0);
const std::string sequenceEnd = tag(0xFFFE, 0xE0DD) + le32(0);

std::string nestedSequences(int depth) {
    std::string out;
    // One level costs 12 + 8 bytes to open and 8 + 8 to close, 36 in all: 20 levels are 720 bytes,
    // 100000 levels 3.6 MB.
    for (int i = 0; i < depth; ++i) out += sequenceStart + itemStart;
    for (int i = 0; i < depth; ++i) out += itemEnd + sequenceEnd;
    return out;
}

std::string sequenceOfItems(int items, const std::string& content) {
    std::string out = sequenceStart;
    for (int i = 0; i < items; ++i) out += itemStart + content + itemEnd;
    return out + sequenceEnd;
}

// The file with a zero-filled value of `bytes` bytes first in its dataset, written by DCMTK in
// `syntax`.
std::string withFiller(const fs::path& source, std::size_t bytes, E_TransferSyntax syntax) {
    DcmFileFormat file;
    EXPECT_TRUE(file.loadFile(source.c_str()).good());
    // (0008,0002) sorts before the SOP Instance UID, so DCMTK, which keeps a dataset in tag order,
    // writes the filler ahead of all the UIDs.
    auto filler = std::make_unique<DcmOtherByteOtherWord>(DcmTag(0x0008, 0x0002, EVR_OB));
    Uint8* value = nullptr;
    EXPECT_TRUE(filler->createUint8Array(static_cast<Uint32>(bytes), value).good());
    // The dataset owns the element once the insertion succeeds, hence release().
    EXPECT_TRUE(file.getDataset()->insert(filler.release()).good());
    test::TempDir folder;
    EXPECT_TRUE(file.saveFile((folder / "filled").c_str(), syntax).good());
    return test::readFile(folder / "filled");
}

// The file (explicit or implicit VR) with its pixel data, the last element, encapsulated: an empty
// offset table, then one fragment per entry of `fragments`.
std::string withEncapsulatedPixels(const std::string& file, bool explicitVr,
                                   const std::vector<std::string>& fragments) {
    // Everything from the pixel data on is cut off, so an element behind it would be lost. Callers
    // that want a tail append it to the result.
    std::string out = file.substr(0, offsetOf(file, tag(0x7FE0, 0x0010)));
    // The undefined length marks the pixel data as encapsulated. Explicit VR puts OB and two
    // reserved bytes before it, implicit VR has the length right after the tag.
    out += tag(0x7FE0, 0x0010) + (explicitVr ? "OB" + le16(0) : "") + le32(0xFFFFFFFF);
    out += tag(0xFFFE, 0xE000) + le32(0);
    // A fragment is an item of defined length. An empty string gives a bare 8-byte header, so the
    // 1 << 20 empty ones of a bound case add 8 MiB.
    for (const std::string& fragment : fragments)
        out += tag(0xFFFE, 0xE000) + le32(static_cast<std::uint32_t>(fragment.size())) + fragment;
    return out + sequenceEnd;
}

// Hostile or huge shapes before the UIDs: read within the bounds, or refused.
struct BoundCase {
    const char* name;
    std::string bytes;
    std::size_t head;
    bool found;
};

std::vector<BoundCase> boundCases() {
    const Studies& s = studies();
    const std::string& file = s.explicitVr.files[0];
    const fs::path& source = s.explicitVr.exam.instances[0].file;
    // This goes into items of a sequence, where it names something else. A reader that took it for
    // the dataset's own UID would fail the comparison with the entry.
    const std::string otherSop = element(0x0008, 0x0018, "UI", "1.2.3.4");
    const std::string codeValue = element(0x0008, 0x0100, "SH", "");
    // Leaves 64 KiB under the bound for what is read besides the filler: the meta group, the
    // element headers and the UIDs.
    const std::size_t under = maxIdentityBytes - 64 * 1024;
    // The 4096-byte heads make the reader go on through the file for larger shapes. The claimed
    // length 0xFFFFFFFE is the largest even one; 0xFFFFFFFF would mean undefined length. The
    // filler rows stand on both sides of the bound, and the same filler is expected to be refused
    // in a deflated file too.
    return {
        {"2000 items with SOP Instance UIDs of their own",
         withLeadingElements(file, sequenceOfItems(2000, otherSop + otherSop)), 4096, true},
        {"sequences nested 20 deep", withLeadingElements(file, nestedSequences(20)), 4096, true},
        {"sequences nested 100000 deep", withLeadingElements(file, nestedSequences(100000)), 4096,
         false},
        {"300000 items", withLeadingElements(file, sequenceOfItems(300000, codeValue)), 4096,
         false},
        {"a million empty fragments past the stop",
         withEncapsulatedPixels(file, true, std::vector<std::string>(1 << 20)), 4096, false},
        {"a value claiming 4 GiB",
         withLeadingElements(file, tag(0x0008, 0x0002) + "OB" + le16(0) + le32(0xFFFFFFFE)), 4096,
         false},
        {"the bound less 64 KiB before the UIDs",
         withFiller(source, under, EXS_LittleEndianExplicit), 4096, true},
        {"the bound before the UIDs",
         withFiller(source, maxIdentityBytes, EXS_LittleEndianExplicit), 4096, false},
        {"deflated, the bound before the UIDs",
         withFiller(source, maxIdentityBytes, EXS_DeflatedLittleEndianExplicit), 4096, false},
    };
}

TEST(DicomIdentity, BoundsWhatItReads) {
    const Entry entry = studies().explicitVr.entry(0);
    for (const BoundCase& c : boundCases()) {
        SCOPED_TRACE(c.name);
        const auto read = identityOf(c.bytes, c.head);
        ASSERT_EQ(read.has_value(), c.found);
        // Being found is not enough: the identity must be that of instance 0, not one of the UIDs
        // planted in the items.
        if (read) {
            EXPECT_TRUE(sameInstance(*read, entry.sop, entry.series, entry.study));
        }
    }
}

TEST(DicomIdentity, ReadsFromSeveralThreadsAtOnce) {
    // Fetched here, before the threads start, so that they share finished data which they only
    // read.
    const Studies& s = studies();
    const Study* const all[] = {&s.explicitVr, &s.implicitVr, &s.deflated};
    std::vector<std::thread> workers;
    // One counter per worker. The threads write to separate ints, so no lock is needed, and the
    // sums are read after the joins.
    std::vector<int> mismatches(4);
    for (int w = 0; w < 4; ++w) {
        // `w` is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below. A worker makes 100 rounds
        // over 3 studies of 4 files, 1200 reads.
        workers.emplace_back([&, w] {
            for (int round = 0; round < 100; ++round)
                for (const Study* study : all)
                    for (std::size_t i = 0; i < study->files.size(); ++i)
                        if (readDicomIdentity(study->files[i], nullptr) != study->identity(i))
                            ++mismatches[w];
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Implicit VR takes each element's VR from DCMTK's data dictionary, a file DCMTK looks for where
// it was built to; without it the UIDs arrive as unknown bytes, and must still be read.
TEST(DicomIdentity, ReadsWithoutTheDataDictionary) {
    // Must come first: writing implicit VR files and loading them rely on the full dictionary, and
    // if this were the first use of the studies they would otherwise be written from the bare one.
    const Studies& s = studies();  // written with the dictionary
    (void)readDicomIdentity(
        {}, nullptr);  // the walk takes its view of the dictionary at the first call
    // The dictionary is shared by the whole process. The destructor loads it again at the end of
    // the scope, so later tests find it as it was.
    struct Restore {
        ~Restore() {
            dcmDataDict.wrlock().reloadDictionaries(OFTrue, OFTrue);
            dcmDataDict.wrunlock();
        }
    } restore;
    // Both arguments are false, so neither the built-in nor the external dictionary is loaded. The
    // write lock is needed as the entries are replaced.
    dcmDataDict.wrlock().reloadDictionaries(OFFalse, OFFalse);  // the bare skeleton
    dcmDataDict.wrunlock();
    // Proves that the entry for the SOP Instance UID is gone; with it still there, the reads below
    // would show nothing.
    ASSERT_FALSE(dcmDataDict.rdlock().findEntry(DcmTagKey(0x0008, 0x0018), nullptr));
    dcmDataDict.rdunlock();

    // All three syntaxes are read, though just implicit VR needs the dictionary for its VRs: the
    // other two name theirs in the file.
    for (const Study* study : {&s.explicitVr, &s.implicitVr, &s.deflated})
        EXPECT_EQ(readDicomIdentity(study->files[3], nullptr), study->identity(3));
}

// Elements in implicit VR little endian.
std::string implicitElement(unsigned group, unsigned number, const std::string& value) {
    // The header is 8 bytes, a tag and a 32-bit length without a VR. (0008,0100) with "T-1234" is
    // 08 00 00 01 06 00 00 00 and 6 bytes of text, 14 in all.
    return tag(group, number) + le32(static_cast<std::uint32_t>(value.size())) + value;
}

// The file with `elements` inserted before the first element whose header starts with `before`.
std::string withElementsBefore(const std::string& file, const std::string& before,
                               const std::string& elements) {
    std::string out = file;
    // The match is on raw bytes. For implicit VR files `before` is a bare tag, sometimes with its
    // length, and a match inside an earlier value would put the elements there.
    out.insert(offsetOf(out, before), elements);
    return out;
}

// The file with the bytes of `what` (found once) replaced by `with`, of the same length.
std::string replaced(const std::string& file, const std::string& what, const std::string& with) {
    std::string out = file;
    // No length field is adjusted. With equal sizes every later offset holds; a longer or shorter
    // `with` moves what follows, which the dataset's top level allows, since no length encloses
    // it. In the meta group it would leave the group length behind.
    out.replace(offsetOf(out, what), what.size(), with);
    return out;
}

// `uid` padded with NUL to an even length, as a value.
std::string uidValue(std::string uid) {
    // Repeated UIDs pass through here so that the repeat is the one odd thing about the file; an
    // odd length would be a second.
    if (uid.size() % 2 != 0) uid += '\0';
    return uid;
}

// The file with `elements` (explicit VR) inserted into its file meta information before the
// transfer syntax, its group length grown to match.
std::string withMetaElements(const std::string& file, const std::string& elements) {
    // The transfer syntax is (0002,0010), so a lower meta tag such as (0002,0003) lands in order
    // or right behind its own first copy.
    std::string out = withElementsBefore(file, tag(0x0002, 0x0010) + "UI", elements);
    // datasetStart(file) - 144 is the group length the file stated before. It is taken from the
    // original, whose length field still agrees with its bytes.
    const auto length = static_cast<std::uint32_t>(datasetStart(file) - 144 + elements.size());
    out.replace(140, 4, le32(length));
    return out;
}

// The file with `elements` appended to its file meta information, its group length grown to match.
std::string withMetaTail(const std::string& file, const std::string& elements) {
    std::string out = file;
    // The old start of the dataset is the end of the meta group. Once the group length counts
    // them, bytes inserted here belong to the meta group, not the dataset.
    out.insert(datasetStart(file), elements);
    out.replace(140, 4,
                le32(static_cast<std::uint32_t>(datasetStart(file) - 144 + elements.size())));
    return out;
}

// The file with `filler` bytes in a private OB element, then `elements`, inserted before the
// first element whose header starts with `before`.
std::string withFillerBefore(const std::string& file, const std::string& before, std::size_t filler,
                             const std::string& elements) {
    // A private creator at (0029,0010) reserves the elements (0029,1000) to (0029,10FF) for its
    // owner, so the filler at (0029,1010) is a well-formed private element.
    const std::string creator = element(0x0029, 0x0010, "LO", "ACME");
    // OB takes the long header with a 32-bit length, so the filler may be larger than 64 KiB.
    const std::string value = tag(0x0029, 0x1010) + "OB" + le16(0) +
                              le32(static_cast<std::uint32_t>(filler)) + std::string(filler, '\0');
    return withElementsBefore(file, before, creator + value + elements);
}

// The explicit VR file as deflated explicit VR little endian: its transfer syntax renamed, and its
// dataset in one or more stored (uncompressed) deflate blocks, a stream any inflater reads.
std::string deflatedByHand(const std::string& file) {
    // The plain UID has 19 characters and one NUL, 20 bytes; the deflated one has 22 and needs no
    // padding. Matching the whole element keeps the replacement to the transfer syntax.
    const std::string from = tag(0x0002, 0x0010) + "UI" + le16(20) + "1.2.840.10008.1.2.1" + '\0';
    const std::string to = tag(0x0002, 0x0010) + "UI" + le16(22) + "1.2.840.10008.1.2.1.99";
    const std::size_t start = datasetStart(file);
    std::string out = file.substr(0, start);
    out.replace(offsetOf(out, from), from.size(), to);
    // The new UID is two bytes longer, so the group length grows by 2. The meta group itself is
    // never deflated; what follows it is.
    out.replace(140, 4, le32(static_cast<std::uint32_t>(start - 144 + 2)));
    const std::string_view dataset = std::string_view(file).substr(start);
    // A stored block holds at most 65535 bytes, as its length is a 16-bit field. A dataset of
    // 70000 bytes becomes blocks of 65535 and 4465 bytes.
    for (std::size_t at = 0; at < dataset.size(); at += 0xFFFF) {
        const auto size = static_cast<unsigned>(std::min<std::size_t>(0xFFFF, dataset.size() - at));
        // The lowest bit marks the last block and the next two, 00, the stored type. The other
        // bits pad to a full byte, so one byte per block is the whole header.
        out += at + size == dataset.size() ? '\1' : '\0';  // the last block, or not
        // The length is followed by its ones' complement, which an inflater checks: 4465 (0x1171)
        // is followed by 0xEE8E.
        out += le16(size) + le16(~size & 0xFFFF);
        out += dataset.substr(at, size);
    }
    return out;
}

// What the walk makes of a file.
enum Walk { answers, refuses, declines };

// Names made for generated cases, alive as long as the process.
std::deque<std::string>& names() {
    // A deque does not move its elements when it grows at the end, so a c_str() taken from one
    // stays valid. In a vector, growth would move the strings, and short ones carry their text
    // inside the object.
    static std::deque<std::string> made;
    return made;
}

// What DCMTK's parse finds in a file, and what the walk makes of it.
struct WalkCase {
    const char* name;
    std::string bytes;
    std::size_t head;
    bool found;  // DCMTK reads an identity
    // `answers` means that the walk returns an identity, `refuses` that it sets its refused flag,
    // and `declines` that it does neither and leaves the file to DCMTK's parse.
    Walk walk;
};

std::vector<WalkCase> walkCases() {
    const Studies& s = studies();
    const std::string& file = s.explicitVr.files[0];
    const std::string& implicitFile = s.implicitVr.files[0];
    const Entry entry = s.explicitVr.entry(0);

    // The SOP Instance UID as it stands in the file, with the NUL an odd length needs.
    const std::string sopEnd = entry.sop + std::string(entry.sop.size() % 2, '\0');
    const std::size_t afterSeries =
        offsetOf(file, seriesTag) + 8 + entry.series.size() + entry.series.size() % 2;
    const std::string patientName = tag(0x0010, 0x0010) + "PN";
    const std::string implicitPatientName = tag(0x0010, 0x0010);
    // The group length's own header, up to its value at offset 140. Searching for it together with
    // that value makes the match certain.
    const std::string ulValue = tag(0x0002, 0x0000) + "UL" + le16(4);

    const std::string code =
        element(0x0008, 0x0100, "SH", "T-1234") + element(0x0008, 0x0102, "SH", "SRT ");
    // The defined item length covers the content alone. `code` is 8 + 6 plus 8 + 4, 26 bytes.
    const std::string definedItem =
        tag(0xFFFE, 0xE000) + le32(static_cast<std::uint32_t>(code.size()));
    // The sequence's length counts item headers as well: 2 * (8 + 26) = 68 bytes. No delimiters
    // follow, as defined lengths end the items and the sequence.
    const std::string definedSequence =
        tag(0x0008, 0x0006) + "SQ" + le16(0) +
        le32(static_cast<std::uint32_t>(2 * (definedItem.size() + code.size()))) + definedItem +
        code + definedItem + code;
    const std::string implicitCode =
        implicitElement(0x0008, 0x0100, "T-1234") + implicitElement(0x0008, 0x0102, "SRT ");
    const std::string implicitSequence =
        tag(0x0008, 0x0006) + le32(0xFFFFFFFF) + itemStart + implicitCode + itemEnd + sequenceEnd;

    // 0x4142 bytes: their length's first two bytes read "BA", which pydicom takes for a VR and so
    // reads the dataset as explicit VR, from the SOP Instance UID inside this value on.
    std::string readsAsVr = element(0x0008, 0x0018, "UI", uidValue(otherLastDigit(entry.sop)));
    // The padding comes after the planted UID and makes the size exactly 0x4142. The element's
    // length is then 42 41 00 00, which an explicit VR reader takes as VR "BA" with a 16-bit
    // length of 0, so it goes on at the first byte of the value, where the other UID waits.
    readsAsVr.resize(0x4142, ' ');

    // The same tags again with other values: a reader that keeps the last copy of an element, or
    // the one in order, would see another instance.
    const std::string otherSop = uidValue(otherLastDigit(entry.sop));
    const std::string otherSeries = uidValue(otherLastDigit(entry.series));
    const std::string otherStudy = uidValue(otherLastDigit(entry.study));
    const std::string contentDate = tag(0x0008, 0x0020) + "DA";  // the element after the SOP UID
    const std::string studyId = tag(0x0020, 0x0010) + "SH";      // the stop: first past the series
    const std::string samples = tag(0x0028, 0x0002) + "US";      // well past the stop
    const std::string sopAgain = element(0x0008, 0x0018, "UI", otherSop);
    const Entry implicitEntry = s.implicitVr.entry(0);
    const std::string implicitSopAgain =
        implicitElement(0x0008, 0x0018, uidValue(otherLastDigit(implicitEntry.sop)));
    // Where withFillerBefore(file, samples, ...) puts the filler (past the private creator and
    // the filler's header): window - k - fillerStart bytes of it end k bytes short of 64 KiB.
    const std::size_t fillerStart = offsetOf(file, samples) + 12 + 12;
    // The repeat's 8-byte header follows the filler. Filler of window - 8 - fillerStart bytes puts
    // it at 65528 to 65535, wholly inside; window - 6 starts it at 65530, so two of its bytes fall
    // beyond; window - fillerStart starts it at 65536.
    const std::size_t window = std::size_t{64} << 10;  // where the order check once ended
    const std::string deflated = deflatedByHand(file);

    // Near pairs mark the borders. A head that ends after the series UID, or 5 bytes into the next
    // header, makes the walk decline; with all 8 bytes it answers, and so it does when the file
    // itself ends there. Nesting 8 deep is answered and 9 declined; a UID of 64 characters is
    // read, one of 66 is not. Rows marked refuses have found false: the walk may refuse just what
    // DCMTK's parse refuses too.
    return {
        {"explicit VR", file, whole, true, answers},
        {"explicit VR, another file", s.explicitVr.files[3], whole, true, answers},
        {"implicit VR", implicitFile, whole, true, answers},
        {"implicit VR, another file", s.implicitVr.files[2], whole, true, answers},
        {"deflated", s.deflated.files[0], whole, true, declines},
        {"explicit VR, a 4 KiB head", file, 4096, true, answers},
        {"no group length", file.substr(0, 132) + file.substr(144), whole, true, answers},
        {"group length 2 too long",
         replaced(file, ulValue + file.substr(140, 4),
                  ulValue + le32(static_cast<std::uint32_t>(datasetStart(file) - 144 + 2))),
         whole, false, declines},
        {"a meta element running past the group length",
         withMetaTail(file, tag(0x0002, 0x0100) + "UI" + le16(64) + std::string(8, '1')), whole,
         false, declines},
        {"group length 2 too short",
         replaced(file, ulValue + file.substr(140, 4),
                  ulValue + le32(static_cast<std::uint32_t>(datasetStart(file) - 144 - 2))),
         whole, true, declines},
        {"an odd length before the UIDs",
         withLeadingElements(file, element(0x0008, 0x0005, "CS",
                                           "ISO_IR 100"
                                           "0")),
         whole, true, declines},
        {"a sequence of undefined length before the UIDs",
         withLeadingElements(file, sequenceOfItems(3, code)), whole, true, answers},
        {"sequences nested 8 deep", withLeadingElements(file, nestedSequences(8)), whole, true,
         answers},
        {"sequences nested 9 deep", withLeadingElements(file, nestedSequences(9)), whole, true,
         declines},
        {"a sequence of defined length", withLeadingElements(file, definedSequence), whole, true,
         answers},
        {"a sequence item without its end",
         withLeadingElements(file, sequenceStart + itemStart + code + sequenceEnd), whole, false,
         declines},
        {"a sequence without its end", withLeadingElements(file, sequenceStart + itemStart + code),
         whole, false, declines},
        {"implicit VR, a sequence before the UIDs",
         withLeadingElements(implicitFile, implicitSequence), whole, true, answers},
        {"implicit VR, a sequence whose value is no item",
         withLeadingElements(implicitFile, implicitElement(0x0008, 0x0006, "ABCDEFGH")), whole,
         false, declines},
        {"implicit VR, a first length that reads as a VR",
         withLeadingElements(implicitFile, implicitElement(0x0008, 0x0005, readsAsVr)), whole,
         false, declines},
        {"implicit VR, a private element",
         withElementsBefore(
             implicitFile, implicitPatientName,
             implicitElement(0x0009, 0x0010, "ACME") + implicitElement(0x0009, 0x1001, "AB")),
         whole, true, declines},
        {"explicit VR, a private element",
         withElementsBefore(
             file, patientName,
             element(0x0009, 0x0010, "LO", "ACME") + element(0x0009, 0x1001, "LO", "AB")),
         whole, true, answers},
        {"a UN element",
         withElementsBefore(file, patientName,
                            tag(0x0009, 0x1001) + "UN" + le16(0) + le32(2) + "AB"),
         whole, true, declines},
        {"an unknown VR",
         withElementsBefore(file, patientName, tag(0x0009, 0x1001) + "QQ" + le16(2) + "AB"), whole,
         false, declines},
        {"out of order", withLeadingElements(file, element(0x0008, 0x0020, "DA", "20240301")),
         whole, false, refuses},
        {"SOP Instance UID twice",
         replaced(file, sopTag, element(0x0008, 0x0018, "UI", "1.2.3.4") + sopTag), whole, false,
         declines},
        {"SOP Instance UID missing", replaced(file, sopTag, tag(0x0008, 0x0019) + "UI"), whole,
         false, declines},
        {"SOP Instance UID as LO", replaced(file, sopTag, tag(0x0008, 0x0018) + "LO"), whole, true,
         declines},
        {"SOP Instance UID as US, its value reading as digits",
         replaced(file, sopTag + le16(static_cast<unsigned>(sopEnd.size())) + sopEnd,
                  tag(0x0008, 0x0018) + "US" + le16(2) + "12"),
         whole, false, declines},
        {"SOP Instance UID padded with spaces", withDatasetSop(file, entry.sop + "  "), whole, true,
         answers},
        {"SOP Instance UID padded with NUL", withDatasetSop(file, entry.sop + std::string(3, '\0')),
         whole, true, answers},
        {"SOP Instance UID all spaces", withDatasetSop(file, "    "), whole, false, declines},
        {"SOP Instance UID of 66 characters", withDatasetSop(file, std::string(66, '1')), whole,
         false, declines},
        {"SOP Instance UID of 64 characters", withDatasetSop(file, std::string(64, '1')), whole,
         true, answers},
        {"a space inside the SOP Instance UID", withDatasetSop(file, "1.2 .3"), whole, true,
         answers},
        {"big endian named", replaced(file, "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"), whole,
         false, declines},
        {"the file ends after the series UID", file.substr(0, afterSeries), whole, true, answers},
        {"the head ends after the series UID", file, afterSeries, true, declines},
        {"the head ends in the next element's header", file, afterSeries + 5, true, declines},
        {"the head ends with the next element's header", file, afterSeries + 8, true, answers},
        {"the file ends in the next element's header", file.substr(0, afterSeries + 5), whole, true,
         answers},
        {"cut inside the SOP Instance UID",
         file.substr(0, offsetOf(file, sopTag) + 8 + sopEnd.size() / 2), whole, false, declines},
        {"the head ends inside the SOP Instance UID", file, offsetOf(file, sopTag) + 12, true,
         declines},
        {"the SOP Instance UID, then again with another value",
         withElementsBefore(file, contentDate, sopAgain), whole, false, refuses},
        {"the series UID, then again with another value",
         withElementsBefore(file, studyId, element(0x0020, 0x000E, "UI", otherSeries)), whole,
         false, refuses},
        {"the study UID, then again with another value",
         withElementsBefore(file, seriesTag, element(0x0020, 0x000D, "UI", otherStudy)), whole,
         false, refuses},
        {"the right SOP Instance UID out of order, then a wrong one in order",
         withLeadingElements(withDatasetSop(file, otherSop), element(0x0008, 0x0018, "UI", sopEnd)),
         whole, false, refuses},
        {"the SOP Instance UID again past the stop", withElementsBefore(file, samples, sopAgain),
         whole, false, refuses},
        {"the stop's element twice",
         withElementsBefore(file, studyId, element(0x0020, 0x0010, "SH", "1 ")), whole, false,
         refuses},
        {"a 4 KiB head, the SOP Instance UID again past the stop",
         withElementsBefore(file, samples, sopAgain), 4096, false, refuses},
        {"implicit VR, the SOP Instance UID then again",
         withElementsBefore(implicitFile, tag(0x0008, 0x0020), implicitSopAgain), whole, false,
         refuses},
        {"implicit VR, the SOP Instance UID again past the stop",
         withElementsBefore(implicitFile, tag(0x0028, 0x0002), implicitSopAgain), whole, false,
         refuses},
        {"the meta's SOP Instance UID twice",
         withMetaElements(file, element(0x0002, 0x0003, "UI", otherSop)), whole, false, refuses},
        {"a meta element in the dataset",
         withLeadingElements(file, element(0x0002, 0x0003, "UI", otherSop)), whole, false,
         declines},
        {"an odd length, then the SOP Instance UID again",
         withElementsBefore(withLeadingElements(file, element(0x0008, 0x0005, "CS", "ISO_IR 1000")),
                            contentDate, sopAgain),
         whole, false, declines},
        {"a stray item delimiter past the stop, then the SOP Instance UID again",
         withElementsBefore(file, samples, itemEnd + sopAgain), whole, false, refuses},
        {"deflated", deflated, whole, true, declines},
        {"deflated, the SOP Instance UID again past the stop",
         deflatedByHand(withElementsBefore(file, samples, sopAgain)), whole, false, declines},
        {"a header within the first 64 KiB, past a long value, the SOP Instance UID again",
         withFillerBefore(file, samples, window - 8 - fillerStart, sopAgain), whole, false,
         refuses},
        {"a header cut at 64 KiB, past a long value, the SOP Instance UID again",
         withFillerBefore(file, samples, window - 6 - fillerStart, sopAgain), whole, false,
         refuses},
        {"a header past the first 64 KiB, the SOP Instance UID again",
         withFillerBefore(file, samples, window - fillerStart, sopAgain), whole, false, refuses},
        {"a 4 KiB head, a header within the first 64 KiB, the SOP Instance UID again",
         withFillerBefore(file, samples, window - 8 - fillerStart, sopAgain), 4096, false, refuses},
    };
}

// Both readers, and the reader that puts them together, over the same bytes: the walk must answer
// what DCMTK's parse does whenever it answers or refuses, and should answer for the plain files it
// is for.
void expectTheWalkAnswersAsDcmtkDoes(const std::vector<WalkCase>& cases) {
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string_view bytes = c.bytes;
        // `whole` is npos, so it is cut down to the size here. An empty case gives a head of 0 and
        // no file.
        const std::size_t head = std::min(c.head, bytes.size());
        test::TempDir folder;
        File file;
        // A file is made when the head leaves something out, and it holds all the bytes, not just
        // the remainder. Otherwise `file` stays empty and the readers get a null pointer, which
        // tells them that the head is everything.
        if (head < bytes.size()) {
            test::writeFile(folder / "instance", c.bytes);
            file = File(Descriptor(::open((folder / "instance").c_str(), O_RDONLY | O_CLOEXEC)));
            ASSERT_TRUE(file);
        }
        const File* rest = file ? &file : nullptr;
        // The three readers get the same arguments, so a difference between them can come from
        // nothing but the way they read.
        const auto walked = detail::readDicomIdentityWalked(bytes.substr(0, head), rest);
        const auto parsed = detail::readDicomIdentityWithDcmtk(bytes.substr(0, head), rest);
        const auto read = readDicomIdentity(bytes.substr(0, head), rest);
        EXPECT_EQ(parsed.has_value(), c.found);
        // Checks the walk's own result, apart from the combined one. Without this, a walk that
        // declined everything would pass unseen, since DCMTK's parse would still give the right
        // answers.
        EXPECT_EQ(walked.identity.has_value(), c.walk == answers);
        EXPECT_EQ(walked.refused, c.walk == refuses);
        // Holds for each row, including those the walk declines: a caller must not be able to tell
        // which reader produced the result.
        EXPECT_EQ(read, parsed);
        if (walked.identity) {
            EXPECT_EQ(walked.identity, parsed);
        }
    }
}

TEST(DicomIdentity, TheWalkAnswersAsDcmtkDoes) {
    expectTheWalkAnswersAsDcmtkDoes(walkCases());
}

// A private element of `bytes` zero bytes, with its creator, in group 7FE1 (past the pixel data)
// or 0029 (before it), in explicit or implicit VR.
std::string privateFiller(unsigned group, std::size_t bytes, bool explicitVr) {
    const auto length = static_cast<std::uint32_t>(bytes);
    // Implicit VR writes no VR and has the 32-bit length right after the tag; the explicit form
    // below needs OB and two reserved bytes in between.
    if (!explicitVr)
        return implicitElement(group, 0x0010, "ACME") + tag(group, 0x1010) + le32(length) +
               std::string(bytes, '\0');
    return element(group, 0x0010, "LO", "ACME") + tag(group, 0x1010) + "OB" + le16(0) +
           le32(length) + std::string(bytes, '\0');
}

// The file written by DCMTK in explicit VR big endian, with `tail` appended.
std::string bigEndian(const fs::path& source, const std::string& tail) {
    // DCMTK does the conversion, as the byte order changes in numbers and headers throughout the
    // dataset; the file cannot be patched like the others.
    DcmFileFormat file;
    EXPECT_TRUE(file.loadFile(source.c_str()).good());
    test::TempDir folder;
    EXPECT_TRUE(file.saveFile((folder / "big-endian").c_str(), EXS_BigEndianExplicit).good());
    // `tail` is added as raw bytes, so an element in it must already be in big endian order.
    return test::readFile(folder / "big-endian") + tail;
}

// Bytes past the last element that no reader takes for one, and repeats of the identity's tags
// anywhere past the stop, at sizes below and above 64 KiB: the whole top level holds the identity,
// not only its beginning.
std::vector<WalkCase> wholeFileCases() {
    const Studies& s = studies();
    const std::string& small = s.explicitVr.files[0];
    const std::string& big = s.big.files[0];
    const std::string& implicitSmall = s.implicitVr.files[0];
    const std::string& implicitBig = s.bigImplicit.files[0];
    const Entry entry = s.explicitVr.entry(0);
    // One wrong value serves all the repeats, whatever tag they carry. It is padded to even
    // length, so the repeat and not its length decides the result.
    const std::string other = uidValue(otherLastDigit(entry.sop));
    const std::string samples = tag(0x0028, 0x0002) + "US";
    // With no VR in the header, the length 2 is added to the tag to make the pattern more
    // specific.
    const std::string implicitSamples = tag(0x0028, 0x0002) + le32(2);
    const std::string zeros8(8, '\0');
    // A private sequence of one item holding `content`, and 40 of them one inside the other.
    const std::string creator = element(0x0027, 0x0010, "LO", "ACME");
    // Group 0027 lies between the stop (0020,0010) and (0028,0002), so put before `samples` the
    // sequence keeps the tag order, and nesting alone is being tested.
    const auto privateSequence = [](const std::string& content) {
        return tag(0x0027, 0x1001) + "SQ" + le16(0) + le32(0xFFFFFFFF) + itemStart + content +
               itemEnd + sequenceEnd;
    };
    std::string nested40;
    // Wraps from the inside out. Undefined lengths mean that no outer size has to be known; at 36
    // bytes a level the 40 levels take 1440 bytes.
    for (int i = 0; i < 40; ++i) nested40 = privateSequence(nested40);

    // Each of the four tags again, with another UID, explicit and implicit.
    struct Repeat {
        const char* name;
        unsigned group, number;
    };
    // The three tags of the dataset. The meta's copy of the SOP Instance UID belongs to another
    // group and has rows of its own after the loop.
    const Repeat repeats[] = {{"the SOP Instance UID", 0x0008, 0x0018},
                              {"the study UID", 0x0020, 0x000D},
                              {"the series UID", 0x0020, 0x000E}};
    const auto again = [&](const Repeat& r) { return element(r.group, r.number, "UI", other); };
    const auto implicitAgain = [&](const Repeat& r) {
        return implicitElement(r.group, r.number, other);
    };

    std::vector<WalkCase> cases;
    const auto add = [&](std::string name, std::string bytes, std::size_t head, bool found,
                         Walk walk) {
        // The name is stored first and the pointer taken from the stored copy, as the local string
        // is gone when the lambda returns and WalkCase keeps a bare pointer.
        names().push_back(std::move(name));
        cases.push_back({names().back().c_str(), std::move(bytes), head, found, walk});
    };

    // Padding: delivered at every size.
    const std::pair<const char*, const std::string*> plain[] = {{"4 KiB", &small},
                                                                {"80 KiB", &big}};
    for (const auto& [size, file] : plain) {
        const std::string at = std::string(size) + ", ";
        // The sizes stand around the 8 bytes of a short header: 1, 6 and 7 are too few for one, 8
        // is exactly one, 9 leaves a byte over, and 12 is the size of a long header.
        for (const std::size_t n : {1, 6, 7, 8, 9, 12, 100, 4096})
            add(at + std::to_string(n) + " zero bytes after", *file + std::string(n, '\0'), whole,
                true, answers);
        add(at + "4096 zero bytes after, a 4 KiB head", *file + std::string(4096, '\0'), 4096, true,
            answers);
        // (FFFC,FFFC) is the standard's element for trailing padding. 12 bytes of header and 4084
        // of value make 4096.
        add(at + "trailing padding after",
            *file + tag(0xFFFC, 0xFFFC) + "OB" + le16(0) + le32(4084) + std::string(4084, '\0'),
            whole, true, answers);
        // Claims 4096 bytes of value where 100 follow. As those are zeros and hide no tag of the
        // identity, the file is still answered.
        add(at + "trailing padding running past the end",
            *file + tag(0xFFFC, 0xFFFC) + "OB" + le16(0) + le32(4096) + std::string(100, '\0'),
            whole, true, answers);
        add(at + "a stray item and zeros after",
            *file + tag(0xFFFE, 0xE000) + le32(16) + std::string(16, '\0'), whole, true, answers);
        add(at + "a stray item delimiter after", *file + itemEnd + std::string(40, '\0'), whole,
            true, answers);
        // Stops after 8 of the 12 header bytes, before the 32-bit length, so there is no whole
        // element here.
        add(at + "a header cut by the end after", *file + tag(0xFFFC, 0xFFFC) + "OB" + le16(0),
            whole, true, answers);
        add(at + "bytes of no VR after", *file + std::string(100, '\xA5'), whole, true, answers);
        // The first fragment holds a sequence delimiter and a complete SOP Instance UID element.
        // The walk must step over a fragment by its stated length; one that searched for the
        // delimiter would end the pixel data too soon and see a repeat.
        add(at + "encapsulated pixel data, fragments holding the SOP Instance UID's tag",
            withEncapsulatedPixels(*file, true,
                                   {std::string(64, 'x') + sequenceEnd + again(repeats[0]) + "xx",
                                    std::string(4000, 'y')}),
            whole, true, answers);
    }
    // 70000 zeros are more than 64 KiB, so the tail cannot be judged from one stretch of that
    // size. The next row plants a repeat behind the same zeros.
    add("80 KiB, 70000 zero bytes after, a 4 KiB head", big + std::string(70000, '\0'), 4096, true,
        answers);
    add("80 KiB, 70000 zero bytes after, then the SOP Instance UID again, a 4 KiB head",
        big + std::string(70000, '\0') + again(repeats[0]), 4096, false, refuses);
    // A bare instance, its dataset ending with the series UID: the padding comes where DCMTK's
    // parse looks for the stop.
    const std::string bare = small.substr(
        0, offsetOf(small, seriesTag) + 8 + entry.series.size() + entry.series.size() % 2);
    // With nothing after the series UID, even one stray byte stands where the next header should
    // be. Sizes below 8 cannot hold a header and must count as the end of the file.
    for (const std::size_t n : {1, 6, 8, 100, 4096})
        add("ending with the series UID, " + std::to_string(n) + " zero bytes after",
            bare + std::string(n, '\0'), whole, true, answers);
    add("ending with the series UID, a stray item delimiter after", bare + itemEnd, whole, true,
        answers);
    add("ending with the series UID, zeros and the SOP Instance UID again after",
        bare + zeros8 + again(repeats[0]), whole, false, refuses);
    add("80 KiB implicit VR, 4096 zero bytes after", implicitBig + std::string(4096, '\0'), whole,
        true, answers);
    add("4 KiB implicit VR, 8 zero bytes after", implicitSmall + zeros8, whole, true, answers);
    // This study UID lies in an item, not at the top level, so it says nothing about the instance.
    // (0020,0100) sorts after the stop and before `samples`, so the order is kept as well.
    add("a sequence past the stop, the study UID in its item",
        withElementsBefore(small, samples,
                           tag(0x0020, 0x0100) + "SQ" + le16(0) + le32(0xFFFFFFFF) + itemStart +
                               element(0x0020, 0x000D, "UI", other) + itemEnd + sequenceEnd),
        whole, true, answers);
    // 2000 fragments of 8 + 100 bytes make 216000 bytes, nearly all of it past the 4 KiB head.
    add("80 KiB, 2000 fragments of 100 bytes, a 4 KiB head",
        withEncapsulatedPixels(big, true, std::vector<std::string>(2000, std::string(100, 'x'))),
        4096, true, answers);
    // Before the UIDs the walk declines at 9 levels; here, past the stop, 40 levels in good order
    // must still be answered.
    add("private sequences nested 40 deep past the stop",
        withElementsBefore(small, samples, creator + nested40), whole, true, answers);
    add("deflated, zeros after", deflatedByHand(small + std::string(100, '\0')), whole, true,
        declines);
    add("big endian, zeros after", bigEndian(s.explicitVr.exam.instances[0].file, zeros8), whole,
        true, declines);

    // Repeats: refused wherever they stand.
    for (const Repeat& r : repeats) {
        const std::string what = std::string(r.name) + " again";
        // The 70000 bytes push the repeat beyond 64 KiB, so a check of the file's beginning alone
        // would miss it.
        add(what + " past a private element of 70000 bytes",
            withElementsBefore(small, samples, privateFiller(0x0029, 70000, true) + again(r)),
            whole, false, refuses);
        add(what + " past 64 KiB, behind the pixel data", big + again(r), whole, false, refuses);
        // Group 7FE1 sorts right after the pixel data's 7FE0, so the private tail is in order and
        // the repeat behind it is the first element out of place.
        add(what + " past 64 KiB, behind a private tail of the pixel data",
            big + privateFiller(0x7FE1, 2000, true) + again(r), 4096, false, refuses);
        add(what + " past 64 KiB, behind encapsulated pixel data",
            withEncapsulatedPixels(big, true, {std::string(70000, 'x')}) + again(r), whole, false,
            refuses);
        add(what + " behind zeros", big + zeros8 + again(r), whole, false, refuses);
        add(what + " behind 2000 fragments of 100 bytes, a 4 KiB head",
            withEncapsulatedPixels(big, true,
                                   std::vector<std::string>(2000, std::string(100, 'x'))) +
                again(r),
            4096, false, refuses);
        // Unlike the study UID in a shallow item above, this one must be refused: the repeat
        // shares its item with 40 further levels, and DCMTK's parse is expected to give no
        // identity either.
        add(what + " in an item of sequences nested deeper than the walk follows",
            withElementsBefore(small, samples, creator + privateSequence(again(r) + nested40)),
            whole, false, refuses);
        add(what + " behind a stray item delimiter", small + itemEnd + again(r), whole, false,
            refuses);
        // 14 bytes are the 8-byte header and 6 of the value. The tag alone is enough to refuse;
        // the value need not be complete.
        add(what + ", its value cut by the end", big + again(r).substr(0, 14), whole, false,
            refuses);
        // The padding claims 9000 bytes, but the repeat is all that follows it. The same shape
        // holding zeros is answered above, so what lies inside an overrunning value decides.
        add(what + " inside trailing padding running past the end",
            big + tag(0xFFFC, 0xFFFC) + "OB" + le16(0) + le32(9000) + again(r), whole, false,
            refuses);
        add("implicit VR, " + what + " past a private element of 70000 bytes",
            withElementsBefore(implicitSmall, implicitSamples,
                               privateFiller(0x0029, 70000, false) + implicitAgain(r)),
            whole, false, refuses);
        add("implicit VR, " + what + " past 64 KiB, behind the pixel data",
            implicitBig + implicitAgain(r), whole, false, refuses);
        add("implicit VR, " + what + " behind zeros", implicitBig + zeros8 + implicitAgain(r),
            whole, false, refuses);
        // The repeat is deflated along with the dataset and cannot be seen in the file's bytes.
        // The walk declines, and DCMTK's parse has to be the one that refuses.
        add("deflated, " + what + " behind the pixel data", deflatedByHand(small + again(r)), whole,
            false, declines);
    }
    // The repeat is counted in the group length and so belongs to the meta group, with 70000 bytes
    // between it and the first copy.
    add("the meta's SOP Instance UID again, past a meta element of 70000 bytes",
        withMetaTail(small, tag(0x0002, 0x0102) + "OB" + le16(0) + le32(70000) +
                                std::string(70000, '\0') + element(0x0002, 0x0003, "UI", other)),
        whole, false, declines);
    add("the meta's SOP Instance UID again, behind the pixel data",
        big + element(0x0002, 0x0003, "UI", other), whole, false, refuses);
    // Tag and length have their high byte first: 00 08 00 18, "UI", then 00 and the size, which
    // fits one byte for a UID. The explicit count of 7 is needed because the literal contains
    // NULs.
    add("big endian, the SOP Instance UID again behind the pixel data",
        bigEndian(s.explicitVr.exam.instances[0].file, std::string("\x00\x08\x00\x18UI\x00", 7) +
                                                           static_cast<char>(other.size()) + other),
        whole, false, declines);
    return cases;
}

TEST(DicomIdentity, HoldsOverTheWholeFile) {
    expectTheWalkAnswersAsDcmtkDoes(wholeFileCases());
}

// A reader that keeps the last of two copies (pydicom; DCMTK keeps the first) must see the same
// instance in every file the connector reads one from: the files of every table above and the
// fuzz target's seeds, each read whole.
TEST(DicomIdentity, AReaderKeepingTheLastCopySeesTheSameInstance) {
    test::TempDir folder;
    std::string answers;
    int written = 0;
    // Writes one case to its own file and adds one line to the table: the name, then four
    // tab-separated UIDs, or the name alone when no identity is read. Refused files are listed
    // too, so a line exists for each file.
    const auto add = [&](const std::string& name, const std::string& bytes) {
        test::writeFile(folder / name, bytes);
        answers += name;
        if (const auto identity = readDicomIdentity(bytes, nullptr)) {
            for (const std::string* uid :
                 {&identity->metaSopInstanceUid, &identity->sopInstanceUid,
                  &identity->seriesInstanceUid, &identity->studyInstanceUid}) {
                answers += '\t';
                // UIDs from damaged files can hold any byte, a tab or newline among them, so they
                // go out as hex: "1.2" becomes 312e32. The unsigned type keeps c >> 4 between 0
                // and 15 as an index.
                for (const unsigned char c : *uid) {
                    answers += "0123456789abcdef"[c >> 4];
                    answers += "0123456789abcdef"[c & 15];
                }
            }
        }
        answers += '\n';
        ++written;
    };
    // `written` runs on across the tables and gives each file a name of its own; the prefix tells
    // which table it came from.
    for (const auto& c : identityCases()) add("identity-" + std::to_string(written), c.bytes);
    for (const auto& c : boundCases()) add("bound-" + std::to_string(written), c.bytes);
    for (const auto& c : walkCases()) add("walk-" + std::to_string(written), c.bytes);
    for (const auto& c : wholeFileCases()) add("whole-" + std::to_string(written), c.bytes);
    for (const auto& seed : fs::directory_iterator(PRALO_IDENTITY_SEEDS))
        add("seed-" + seed.path().filename().string(), test::readFile(seed.path()));
    // Written before the child starts, which receives nothing but the script's path and this
    // folder.
    test::writeFile(folder / "answers.tsv", answers);

    // The system's Python: Debian's python3-pydicom is installed for it, not for another first
    // on PATH.
    const std::string python = "/usr/bin/python3", script = PRALO_PYDICOM_SCRIPT;
    const std::string where = folder.path().string(), output = (folder / "pydicom.log").string();
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    // The order of the two actions matters: standard output is opened on the log first, then
    // standard error is made a copy of it, so both end up there.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // argv wants pointers to non-const char, though posix_spawn leaves the text alone. The strings
    // are named locals, so the pointers hold for the call.
    char* const argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                          const_cast<char*>(where.c_str()), nullptr};
    pid_t child = -1;
    // The error comes back as the return value and not in errno, so it is compared with ENOENT
    // directly. A missing interpreter skips the test, another failure fails it.
    const int spawned = posix_spawn(&child, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == ENOENT) GTEST_SKIP() << python << " is not installed";
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status));
    const std::string log = test::readFile(output);
    // Status 77 is the script's way to ask for a skip, and its output gives the reason. Any other
    // status but 0 fails below, with the log and the number of files.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << written << " files\n" << log;
}

}  // namespace
}  // namespace pralo
