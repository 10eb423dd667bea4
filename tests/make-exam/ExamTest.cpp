/*
 * Checks the writer and the reader of demo exams against each other and against independent
 * judges. What writeExams returns is compared with the manifest on disk, decoded and validated by
 * the connector's own code, and with the files, loaded through DCMTK and hashed here. readExam is
 * then expected to rebuild the same Exam from the folder alone, and to throw when the manifest or
 * a file no longer fits. Each test works in temporary folders of its own, because an exam's folder
 * is named by a token that depends on the seed.
 */
#include "make-exam/Exam.hpp"

// clang-format off
#include <dcmtk/config/osconfig.h>  // must come before any other DCMTK header
// clang-format on
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <stdexcept>

#include "model/Manifest.hpp"
#include "rules/Approval.hpp"
#include "support/TempDir.hpp"

namespace pralo::tools {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Hashes the bytes apart from the writer's own code, so a wrong digest in the manifest cannot
// agree with itself. Each of the 16 digest bytes becomes two lower-case digits, 32 characters in
// total; "%02x" keeps the leading zero, so 0x0a gives "0a". The three chars of pair hold two
// digits and the ending NUL.
std::string md5Of(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_md5(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", md[i]);
        hex += pair;
    }
    return hex;
}

// Fetches the element's whole value, with the parts of a multi-valued one joined. A missing
// element marks the test failed under its tag name but does not stop it: the caller then compares
// an empty string.
std::string text(DcmItem& item, const DcmTagKey& tag) {
    OFString value;
    EXPECT_TRUE(item.findAndGetOFStringArray(tag, value).good()) << DcmTag(tag).getTagName();
    return value.c_str();
}

void expectSameExam(const Exam& a, const Exam& b) {
    EXPECT_EQ(a.token, b.token);
    EXPECT_EQ(a.folder, b.folder);
    EXPECT_EQ(a.studyUID, b.studyUID);
    EXPECT_EQ(a.displaySeriesUID, b.displaySeriesUID);
    // An ASSERT leaves this function alone, which is enough to keep the loop below from indexing
    // past the shorter list; the calling test goes on, already marked as failed.
    ASSERT_EQ(a.instances.size(), b.instances.size());
    for (std::size_t i = 0; i < a.instances.size(); ++i) {
        EXPECT_EQ(a.instances[i].id, b.instances[i].id);
        EXPECT_EQ(a.instances[i].seriesUID, b.instances[i].seriesUID);
        EXPECT_EQ(a.instances[i].sopUID, b.instances[i].sopUID);
        EXPECT_EQ(a.instances[i].file, b.instances[i].file);
        EXPECT_EQ(a.instances[i].md5, b.instances[i].md5);
        EXPECT_EQ(a.instances[i].size, b.instances[i].size);
    }
}

TEST(WriteExams, LaysOutEachStudyWithAManifestTheConnectorAccepts) {
    TempDir root;
    // Three series of four instances make the 12 images per study expected below, and the 4 used
    // in the index arithmetic is instancesPerSeries.
    const ExamSpec spec{.studies = 2, .seriesPerStudy = 3, .instancesPerSeries = 4};
    const std::vector<Exam> exams = writeExams(root.path(), spec);

    ASSERT_EQ(exams.size(), 2u);
    EXPECT_NE(exams[0].token, exams[1].token);
    for (const Exam& exam : exams) {
        EXPECT_TRUE(valid(exam.token, "^[A-Za-z0-9_-]{43}$")) << exam.token;
        EXPECT_EQ(exam.folder, root.path() / exam.token);

        const std::string json = readFile(exam.folder / "manifest.json");
        // The manifest holds no space or newline at all, in its values either, so a single search
        // is enough to tell compact JSON from indented JSON.
        EXPECT_EQ(json.find_first_of(" \n"), std::string::npos) << "not compact: " << json;
        const Manifest manifest = decodeManifest(json);
        EXPECT_TRUE(validateManifest(manifest));
        EXPECT_EQ(manifest.version, 1);
        EXPECT_EQ(manifest.parallel, 4);
        EXPECT_EQ(manifest.studyUID, exam.studyUID);
        EXPECT_EQ(manifest.displaySeriesUID, exam.displaySeriesUID);
        ASSERT_EQ(manifest.instances.size(), 12u);

        // Series by series, the display series first, each series distinct.
        std::set<std::string> series, ids, files;
        // One index serves both lists, so this also fixes that the manifest keeps the order of
        // exam.instances.
        for (std::size_t i = 0; i < manifest.instances.size(); ++i) {
            const Image& image = manifest.instances[i];
            const ExamInstance& instance = exam.instances[i];
            EXPECT_EQ(image.id, instance.id);
            EXPECT_EQ(image.seriesUID, instance.seriesUID);
            EXPECT_EQ(image.sopUID, instance.sopUID);
            // i - i % 4 is the first image of the series that i belongs to: for i = 6 it is 4, so
            // image 6 must carry the series UID of image 4.
            EXPECT_EQ(image.seriesUID, manifest.instances[i - i % 4].seriesUID);
            if (i % 4 == 0) {
                // insert reports false for a UID already in the set, so a series that came back
                // later in the list would fail here.
                EXPECT_TRUE(series.insert(image.seriesUID).second);
            }
            EXPECT_TRUE(valid(image.id,
                              "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                              "[0-9a-f]{12}$"))
                << image.id;
            // DICOM allows a UID at most 64 characters.
            for (const std::string& uid : {image.sopUID, image.seriesUID, manifest.studyUID})
                EXPECT_LE(uid.size(), 64u) << uid;
            EXPECT_TRUE(ids.insert(image.id).second);
            // The image's id is also its file name under "files", which is what lets a reader find
            // the file from the manifest alone.
            EXPECT_EQ(instance.file, exam.folder / "files" / image.id);
        }
        EXPECT_EQ(manifest.instances.front().seriesUID, manifest.displaySeriesUID);

        // Nothing but the finished files: no temporary name survives.
        for (const auto& entry : fs::directory_iterator(exam.folder / "files"))
            files.insert(entry.path().filename().string());
        // Comparing the two sets works both ways: an image without a file fails, and so does a
        // file that no image names.
        EXPECT_EQ(files, ids);
    }
}

TEST(WriteExams, FilesAreDicomPartTenCarryingTheManifestUids) {
    const struct {
        ExamSyntax syntax;
        const char* transferSyntaxUid;
    } syntaxes[] = {
        {ExamSyntax::explicitLittleEndian, UID_LittleEndianExplicitTransferSyntax},
        {ExamSyntax::implicitLittleEndian, UID_LittleEndianImplicitTransferSyntax},
        {ExamSyntax::deflatedExplicitLittleEndian,
         UID_DeflatedExplicitVRLittleEndianTransferSyntax},
    };
    // The same checks run for each transfer syntax; the trace names the one at fault, as the
    // assertions themselves read alike.
    for (const auto& [syntax, transferSyntaxUid] : syntaxes) {
        SCOPED_TRACE(transferSyntaxUid);
        TempDir root;
        const ExamSpec spec{.studies = 1,
                            .seriesPerStudy = 2,
                            .instancesPerSeries = 3,
                            .instanceBytes = 20000,
                            .syntax = syntax};
        // The spec asks for one study, so at(0) is the whole result; at throws, and so fails the
        // test, if the writer gave none.
        const Exam exam = writeExams(root.path(), spec).at(0);

        std::set<std::string> digests;
        for (std::size_t i = 0; i < exam.instances.size(); ++i) {
            const ExamInstance& instance = exam.instances[i];
            SCOPED_TRACE(instance.id);
            const std::string bytes = readFile(instance.file);
            // The 128-byte preamble and "DICM" make 132 bytes. This has to stop the test, because
            // substr(128, 4) throws on a string shorter than 128.
            ASSERT_GE(bytes.size(), 132u);
            EXPECT_EQ(bytes.substr(128, 4), "DICM");
            EXPECT_EQ(bytes.substr(0, 128), std::string(128, '\0'));
            EXPECT_EQ(instance.size, bytes.size());
            EXPECT_EQ(instance.md5, md5Of(bytes));
            // Deflation shrinks the file; the other syntaxes come close to the size asked for.
            EXPECT_LE(instance.size, spec.instanceBytes);
            if (syntax == ExamSyntax::deflatedExplicitLittleEndian) {
                // With 20000 bytes asked for, a deflated file must be 19699 bytes or less, so it
                // falls outside the band the other syntaxes must meet: 19700 to 20000.
                EXPECT_LT(instance.size + 300, spec.instanceBytes);
            } else {
                // The 300 is added to the size instead of taken from the target, so the unsigned
                // values cannot wrap below zero when a target is small.
                EXPECT_GE(instance.size + 300, spec.instanceBytes);
            }
            digests.insert(instance.md5);

            DcmFileFormat file;
            ASSERT_TRUE(file.loadFile(instance.file.c_str()).good());
            DcmMetaInfo& meta = *file.getMetaInfo();
            DcmDataset& data = *file.getDataset();
            EXPECT_EQ(text(meta, DCM_TransferSyntaxUID), transferSyntaxUid);
            // The meta information repeats the class and instance UIDs of the dataset. Both copies
            // are checked, since a reader may look at either.
            EXPECT_EQ(text(meta, DCM_MediaStorageSOPClassUID), text(data, DCM_SOPClassUID));
            EXPECT_EQ(text(meta, DCM_MediaStorageSOPInstanceUID), instance.sopUID);
            EXPECT_EQ(text(data, DCM_SOPClassUID), UID_SecondaryCaptureImageStorage);
            EXPECT_EQ(text(data, DCM_SOPInstanceUID), instance.sopUID);
            EXPECT_EQ(text(data, DCM_SeriesInstanceUID), instance.seriesUID);
            EXPECT_EQ(text(data, DCM_StudyInstanceUID), exam.studyUID);
            EXPECT_EQ(text(data, DCM_PatientName), "DEMO^PATIENT");
            // Both numbers count from 1 within their parent: with three instances per series, i =
            // 4 is series 4 / 3 + 1 = 2 and instance 4 % 3 + 1 = 2.
            EXPECT_EQ(text(data, DCM_SeriesNumber), std::to_string(i / 3 + 1));
            EXPECT_EQ(text(data, DCM_InstanceNumber), std::to_string(i % 3 + 1));

            Uint16 rows = 0, columns = 0, bits = 0;
            const Uint16* pixels = nullptr;
            unsigned long count = 0;
            ASSERT_TRUE(data.findAndGetUint16(DCM_Rows, rows).good());
            ASSERT_TRUE(data.findAndGetUint16(DCM_Columns, columns).good());
            ASSERT_TRUE(data.findAndGetUint16(DCM_BitsAllocated, bits).good());
            ASSERT_TRUE(data.findAndGetUint16Array(DCM_PixelData, pixels, &count).good());
            EXPECT_EQ(bits, 16);
            // count is in 16-bit words, so it equals rows times columns when each pixel is one
            // 16-bit sample in a single frame.
            EXPECT_EQ(count, static_cast<unsigned long>(rows) * columns);
        }
        // A set drops duplicates, so fewer digests than instances means that two files have the
        // same bytes.
        EXPECT_EQ(digests.size(), exam.instances.size()) << "files should differ";
    }
}

TEST(WriteExams, FilesComeCloseToTheRequestedSize) {
    // The smallest size the writer accepts is asked from the writer itself, so the first targets
    // stay on that edge if the file's header grows.
    const std::size_t minimum = minimumInstanceBytes();
    for (const std::size_t target : {minimum, minimum + 1, std::size_t{4096}, std::size_t{65537},
                                     std::size_t{512 * 1024}, std::size_t{3 * 1000 * 1000 + 7}}) {
        SCOPED_TRACE(target);
        TempDir root;
        const ExamSpec spec{.seriesPerStudy = 1, .instancesPerSeries = 2, .instanceBytes = target};
        const std::vector<Exam> exams = writeExams(root.path(), spec);
        for (const ExamInstance& instance : exams.at(0).instances) {
            EXPECT_LE(instance.size, target);
            // The file may fall short of the target by up to 300 bytes and never exceed it: for
            // 65537, sizes from 65237 to 65537 pass.
            EXPECT_GE(instance.size + 300, target);
            DcmFileFormat file;
            EXPECT_TRUE(file.loadFile(instance.file.c_str()).good());
        }
    }
}

TEST(WriteExams, TheSameSeedWritesTheSameExams) {
    // The same seed gives the same token and so the same folder name. Each write needs a root of
    // its own, or the second would be refused as an existing exam.
    TempDir first, second, third;
    const ExamSpec spec{.studies = 2,
                        .seriesPerStudy = 2,
                        .instancesPerSeries = 3,
                        .instanceBytes = 8192,
                        .seed = 42};
    const std::vector<Exam> a = writeExams(first.path(), spec);
    const std::vector<Exam> b = writeExams(second.path(), spec);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t e = 0; e < a.size(); ++e) {
        // The manifests are compared as bytes, which covers key order and formatting too, beyond
        // the fields that Exam carries.
        EXPECT_EQ(readFile(a[e].folder / "manifest.json"), readFile(b[e].folder / "manifest.json"));
        ASSERT_EQ(a[e].instances.size(), b[e].instances.size());
        for (std::size_t i = 0; i < a[e].instances.size(); ++i)
            EXPECT_EQ(a[e].instances[i].md5, b[e].instances[i].md5);
    }
    EXPECT_EQ(a[0].token, b[0].token);

    ExamSpec other = spec;
    // Nothing but the seed differs from spec, so a change in token, UID or pixel data can come
    // from nowhere else.
    other.seed = 43;
    const std::vector<Exam> c = writeExams(third.path(), other);
    EXPECT_NE(c[0].token, a[0].token);
    EXPECT_NE(c[0].studyUID, a[0].studyUID);
    EXPECT_NE(c[0].instances[0].md5, a[0].instances[0].md5);
}

TEST(WriteExams, RefusesAnExistingExamAndKeepsIt) {
    TempDir root;
    const ExamSpec spec{.studies = 2, .instancesPerSeries = 2, .instanceBytes = 4096, .seed = 7};
    const std::vector<Exam> kept = writeExams(root.path(), spec);
    // The second study's folder alone is in the way: the first is not written either.
    fs::remove_all(kept[0].folder);

    // The token depends on the seed, so this call aims at the same two folders. A writer that
    // checked each folder just before filling it would have written the first study by the time it
    // met the second; the missing folder below shows that the checks come first.
    EXPECT_THROW(writeExams(root.path(), spec), std::runtime_error);
    EXPECT_FALSE(fs::exists(kept[0].folder));
    // The kept exam is read back from disk and compared with what the first call returned.
    expectSameExam(readExam(kept[1].folder), kept[1]);
}

TEST(WriteExams, RefusesASpecItCannotMeet) {
    TempDir root;
    // Each entry puts one field out of range and leaves the others at their defaults, so the
    // refusal can be traced to that field. The two sizes are one byte outside the accepted range.
    const std::vector<ExamSpec> bad = {
        {.studies = 0},
        {.seriesPerStudy = 0},
        {.instancesPerSeries = -1},
        {.instanceBytes = minimumInstanceBytes() - 1},
        {.instanceBytes = maximumInstanceBytes + 1},
    };
    for (const ExamSpec& spec : bad)
        EXPECT_THROW(writeExams(root.path(), spec), std::invalid_argument);
    // One look after the whole loop is enough: anything a refused spec had created would still be
    // lying in the root.
    EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(ReadExam, GivesBackWhatWasWritten) {
    TempDir root;
    const ExamSpec spec{.seriesPerStudy = 2, .instancesPerSeries = 3, .instanceBytes = 4096};
    const Exam written = writeExams(root.path(), spec).at(0);
    expectSameExam(readExam(written.folder), written);
    // Appending an empty path adds a trailing slash, and std::filesystem holds "a/" and "a" to be
    // different paths. The folder and file paths must still compare equal, so readExam has to drop
    // the slash.
    expectSameExam(readExam(written.folder / ""), written);
}

TEST(ReadExam, RefusesWhatItCannotReadSafely) {
    TempDir root;
    const ExamSpec spec{.seriesPerStudy = 1, .instancesPerSeries = 2, .instanceBytes = 4096};
    const Exam exam = writeExams(root.path(), spec).at(0);
    const fs::path manifest = exam.folder / "manifest.json";
    const std::string good = readFile(manifest);

    std::string escaping = good;
    // An image's id becomes part of a file path, so an id with "../" in it would lead out of the
    // exam's folder. The JSON stays well formed; the id alone is the reason to throw.
    escaping.replace(escaping.find(exam.instances[0].id), exam.instances[0].id.size(),
                     "../../../../../../etc/passwd");
    writeFile(manifest, escaping);
    EXPECT_THROW(readExam(exam.folder), std::runtime_error);

    // Half of the text leaves the outer object open, so this is the case of JSON that does not
    // parse.
    writeFile(manifest, good.substr(0, good.size() / 2));
    EXPECT_THROW(readExam(exam.folder), std::runtime_error);

    // The good manifest goes back first, so that the missing image file is the only thing wrong in
    // the next read.
    writeFile(manifest, good);
    fs::remove(exam.instances[1].file);
    EXPECT_THROW(readExam(exam.folder), std::runtime_error);

    EXPECT_THROW(readExam(root.path() / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace pralo::tools
