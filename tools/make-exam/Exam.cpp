/*
 * Writes synthetic DICOM exams, each a folder of image files with a manifest, and reads such a
 * folder back. Writing first checks the spec and finds one image shape that fits the wanted file
 * size, then draws every name and pixel seed on the calling thread before workers build, save and
 * digest the files. Each worker fills in only the instance its job names, so the lists must not
 * change size while workers run. Manifests follow once all files exist, and a failure removes the
 * exam folders made by the call. Reading decodes the manifest and digests every file it names.
 */
#include "make-exam/Exam.hpp"

// clang-format off
#include <dcmtk/config/osconfig.h>  // must come before any other DCMTK header
// clang-format on
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "model/Manifest.hpp"
#include "platform/Folder.hpp"
#include "platform/OperationQueue.hpp"
#include "platform/PrivateFolder.hpp"
#include "rules/Approval.hpp"

namespace pralo::tools {

namespace fs = std::filesystem;

namespace {

// There is no default case, so a compiler that warns about switches can point out a new
// enumerator; until it gets a case it would be written as explicit little endian.
E_TransferSyntax transferSyntax(ExamSyntax syntax) {
    switch (syntax) {
        case ExamSyntax::implicitLittleEndian:
            return EXS_LittleEndianImplicit;
        case ExamSyntax::deflatedExplicitLittleEndian:
            return EXS_DeflatedLittleEndianExplicit;
        case ExamSyntax::explicitLittleEndian:
            break;
    }
    return EXS_LittleEndianExplicit;
}

// Random bytes: from the OS when unseeded, otherwise a splitmix64 stream, which gives the same
// bytes for the same seed on every platform.
class Randomness {
  public:
    // Seed 0 means unseeded, so it cannot be used to repeat an exam.
    explicit Randomness(std::uint64_t seed) : seeded_(seed != 0), state_(seed) {}

    template <std::size_t N>
    std::array<unsigned char, N> bytes() {
        // Seeded output takes eight bytes from each word, lowest byte first, by shifting, so the
        // host's byte order plays no part. Each call starts a new word and drops what was left of
        // the last one. Changing N or the order of calls therefore changes what later calls return
        // for a seed.
        std::array<unsigned char, N> out{};
        if (!seeded_) {
            // A failure must throw: out is still all zeros, and every token and UID drawn from it
            // would be the same.
            if (RAND_bytes(out.data(), static_cast<int>(N)) != 1)
                throw std::runtime_error("the system gave no random bytes");
            return out;
        }
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < N; ++i) {
            if (i % 8 == 0) word = next();
            out[i] = static_cast<unsigned char>(word >> (8 * (i % 8)));
        }
        return out;
    }

    // Joins the bytes highest first, while bytes() hands them out lowest first, so a seeded
    // 0x0102030405060708 from next() comes out as 0x0807060504030201. Seeded exams depend on this
    // order.
    std::uint64_t word() {
        std::uint64_t value = 0;
        for (unsigned char b : bytes<8>()) value = (value << 8) | b;
        return value;
    }

  private:
    // Only the addition changes the state; the rest mixes a copy of it. The constants and shifts
    // are part of what a seed means: altering one changes every seeded exam.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    bool seeded_;
    std::uint64_t state_;
};

// Writes no "=" padding, and its alphabet has no "/" or "+", so the result can serve as a folder
// name and as part of a URL. The 32 bytes of a token become 43 characters: 256 bits are 42 groups
// of six with 4 bits over.
std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // At most 4 unread bits carry over from the bytes before, so the wanted bits fit easily;
        // older ones are shifted out of the top or masked off below.
        buffer = (buffer << 8) | data[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(buffer >> bits) & 0x3F];
        }
    }
    // Fills the last group with zero bits on the right; for a token this turns the 4 bits left
    // over into the 43rd character.
    if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 0x3F];
    return out;
}

// Sixteen random bytes with the version-4 and variant bits set.
std::array<unsigned char, 16> uuidBytes(Randomness& random) {
    auto b = random.bytes<16>();
    // Only the high half of byte 6 and the top two bits of byte 8 are fixed: 0xFF becomes 0x4F in
    // the first and 0xBF in the second. The other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return b;
}

// Gives the 8-4-4-4-12 form in lower case, 36 characters. It becomes the instance id and the file
// name, and readExam checks ids against patterns::instanceId, so a change of form has to agree
// with that pattern.
std::string uuidText(const std::array<unsigned char, 16>& b) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

// A UID under the root that DICOM reserves for UUIDs: "2.25." and the UUID as one decimal
// number (at most 39 digits, so at most 44 characters).
std::string uuidUid(const std::array<unsigned char, 16>& b) {
    std::array<std::uint32_t, 4> limbs{};  // big-endian
    for (std::size_t i = 0; i < 16; ++i) limbs[i / 4] = (limbs[i / 4] << 8) | b[i];
    std::string digits;
    // Each pass divides the whole 128-bit number by 10, from the highest limb down, and yields one
    // decimal digit, the lowest first. For 2^32 the limbs are 0, 0, 1, 0: the 1 leaves remainder
    // 1, the last limb then sees 4294967296, and the digit is 6. Testing for zero after the digit
    // is added makes the number zero come out as "0" and leaves no leading zeros.
    for (;;) {
        std::uint64_t remainder = 0;
        bool zero = true;
        for (auto& limb : limbs) {
            // The remainder is at most 9, so this fits in 64 bits and its tenth fits back into a
            // 32-bit limb.
            const std::uint64_t value = (remainder << 32) | limb;
            limb = static_cast<std::uint32_t>(value / 10);
            remainder = value % 10;
            zero = zero && limb == 0;
        }
        digits += static_cast<char>('0' + remainder);
        if (zero) break;
    }
    std::reverse(digits.begin(), digits.end());
    return "2.25." + digits;
}

// The attributes of one file that change from file to file.
struct FileFacts {
    // writeExams fills this struct by position, so the order of members matters there: neighbours
    // share a type, and a swap would still compile.
    std::string studyUID, seriesUID, sopUID, patientId;
    int seriesNumber = 1, instanceNumber = 1;
    std::uint16_t rows = 1, columns = 1;
    std::uint64_t patternSeed = 0;
};

// DCMTK reports failure through a returned condition, which is easily dropped. Passing each one
// through here turns it into an exception that carries DCMTK's own text.
void check(const OFCondition& condition, const char* what) {
    if (condition.bad()) throw std::runtime_error(std::string(what) + ": " + condition.text());
}

void put(DcmDataset& data, const DcmTagKey& tag, const std::string& value) {
    check(data.putAndInsertString(DcmTag(tag), value.c_str()), "cannot set a DICOM attribute");
}

void putUs(DcmDataset& data, const DcmTagKey& tag, std::uint16_t value) {
    check(data.putAndInsertUint16(DcmTag(tag), value), "cannot set a DICOM attribute");
}

// 12-bit gradient, shifted per file, with a little noise so no two files are alike.
void fillPixels(Uint16* pixels, const FileFacts& facts) {
    // Widened to 32 bits so the products below cannot overflow: 65534 * 3072 is about 201 million.
    const std::uint32_t columns = facts.columns, rows = facts.rows;
    std::vector<std::uint32_t> across(columns);
    // Rises from 0 to at most 3071 along a row; four columns give 0, 768, 1536 and 2304.
    for (std::uint32_t x = 0; x < columns; ++x) across[x] = x * 3072 / columns;
    // The xorshift steps below would stay at zero for ever if they started there, so one bit is
    // forced on.
    std::uint64_t state = facts.patternSeed | 1;
    // The top 12 bits of the seed, 0 to 4095, shift the whole gradient of this file.
    const std::uint32_t phase = static_cast<std::uint32_t>(facts.patternSeed >> 52);
    std::uint64_t noise = 0;
    std::size_t at = 0;
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint32_t down = y * 1024 / rows + phase;
        for (std::uint32_t x = 0; x < columns; ++x, ++at) {
            // One 64-bit word serves four pixels, 16 bits each, of which the low 7 are used. The
            // count runs on across rows, so a width that is no multiple of four needs no special
            // care.
            if (at % 4 == 0) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                noise = state;
            }
            // The sum can reach 3071 + 1023 + 4095 + 127 = 8316, which the mask wraps to 124.
            // Without the mask, values would go beyond the 12 bits the file declares as stored.
            pixels[at] = static_cast<Uint16>((across[x] + down + (noise & 0x7F)) & 0x0FFF);
            noise >>= 16;
        }
    }
}

// A Secondary Capture image: 16-bit words holding 12-bit monochrome pixels.
void buildFile(DcmFileFormat& file, const FileFacts& facts) {
    DcmDataset& data = *file.getDataset();
    put(data, DCM_ImageType, "DERIVED\\SECONDARY");
    put(data, DCM_SOPClassUID, UID_SecondaryCaptureImageStorage);
    put(data, DCM_SOPInstanceUID, facts.sopUID);
    // Fixed instead of taken from the clock, so a seed gives the same dataset on any day.
    put(data, DCM_StudyDate, "20240301");
    put(data, DCM_StudyTime, "090000");
    // Set empty instead of left out: DICOM wants some attributes present even when their value is
    // unknown.
    put(data, DCM_AccessionNumber, "");
    put(data, DCM_Modality, "OT");
    put(data, DCM_ConversionType, "WSD");
    put(data, DCM_ReferringPhysicianName, "");
    put(data, DCM_StudyDescription, "Synthetic exam");
    put(data, DCM_SeriesDescription, "Synthetic series " + std::to_string(facts.seriesNumber));
    put(data, DCM_PatientName, "DEMO^PATIENT");
    put(data, DCM_PatientID, facts.patientId);
    put(data, DCM_PatientBirthDate, "");
    put(data, DCM_PatientSex, "");
    put(data, DCM_StudyInstanceUID, facts.studyUID);
    put(data, DCM_SeriesInstanceUID, facts.seriesUID);
    put(data, DCM_StudyID, "1");
    put(data, DCM_SeriesNumber, std::to_string(facts.seriesNumber));
    put(data, DCM_InstanceNumber, std::to_string(facts.instanceNumber));
    put(data, DCM_PatientOrientation, "");
    putUs(data, DCM_SamplesPerPixel, 1);
    put(data, DCM_PhotometricInterpretation, "MONOCHROME2");
    putUs(data, DCM_Rows, facts.rows);
    putUs(data, DCM_Columns, facts.columns);
    putUs(data, DCM_BitsAllocated, 16);
    putUs(data, DCM_BitsStored, 12);
    // The high bit is one less than the bits stored. These values and the window below describe
    // the 0 to 4095 range that fillPixels keeps to, so they have to change together.
    putUs(data, DCM_HighBit, 11);
    putUs(data, DCM_PixelRepresentation, 0);
    put(data, DCM_WindowCenter, "2048");
    put(data, DCM_WindowWidth, "4096");

    auto pixelData = std::make_unique<DcmPixelData>(DCM_PixelData);
    Uint16* pixels = nullptr;
    // Widened before multiplying: two 16-bit values would be multiplied as int, which 65535 *
    // 65535 overflows, while that product still fits in a Uint32.
    const Uint32 count = Uint32{facts.rows} * facts.columns;
    check(pixelData->createUint16Array(count, pixels), "cannot make the pixel data");
    fillPixels(pixels, facts);
    // If this fails, check throws while the unique_ptr still holds the element and frees it.
    // Letting go of it earlier would leak it, and not letting go after success would free it
    // twice.
    check(data.insert(pixelData.get()), "cannot add the pixel data");
    pixelData.release();  // the dataset owns it now
}

// Bytes of a file around a one-pixel image, with the UIDs at their longest and the given
// series and instance numbers (before deflation, for a deflated file).
std::size_t fileOverhead(int seriesNumber, int instanceNumber, E_TransferSyntax syntax) {
    FileFacts facts;
    // Only the length counts here, not the value: 39 digits is the most uuidUid can give.
    const std::string longestUid = "2.25." + std::string(39, '9');
    facts.studyUID = facts.seriesUID = facts.sopUID = longestUid;
    facts.patientId = "DEMO-00000000";
    facts.seriesNumber = seriesNumber;
    facts.instanceNumber = instanceNumber;
    DcmFileFormat file;
    buildFile(file, facts);
    // Builds the meta header in memory, which the length below has to include.
    check(file.validateMetaInfo(syntax), "cannot make the file meta information");
    // Preamble, "DICM", meta information and dataset, as saveFile writes them.
    return file.calcElementLength(syntax, EET_ExplicitLength) - 2;
}

// Rows and columns whose product comes closest to `pixels` from below, near square.
std::pair<std::uint16_t, std::uint16_t> imageShape(std::size_t pixels) {
    std::size_t bestRows = 1, bestColumns = 1;
    const auto side = static_cast<std::size_t>(std::sqrt(static_cast<double>(pixels)));
    // Walks down from just above the square root. For 1000 pixels it starts at 32 columns and 31
    // rows (992), passes 27 by 37 (999) and stops at 25 columns by 40 rows, an exact fit.
    for (std::size_t columns = std::min<std::size_t>(side + 1, 65535); columns >= 1; --columns) {
        // Rounding down keeps the product from exceeding the wanted pixels; the limit is what a
        // 16-bit attribute can hold.
        const std::size_t rows = std::min<std::size_t>(pixels / columns, 65535);
        if (rows * columns > bestRows * bestColumns) {
            bestRows = rows;
            bestColumns = columns;
        }
        // Stops at an exact fit, or once the columns fall below a quarter of the square root, so a
        // slightly better fit is not bought with a very narrow image.
        if (rows * columns == pixels || columns * 4 < side) break;
    }
    return {static_cast<std::uint16_t>(bestRows), static_cast<std::uint16_t>(bestColumns)};
}

// The hash in lower-case hex, with the count of the bytes that went into it, so both describe the
// same reading of the file.
struct FileDigest {
    std::string md5;
    std::uintmax_t size = 0;
};

FileDigest digestFile(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    FileDigest digest;
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) == 1;
    // Each thread keeps its own buffer of 1 MiB, so workers do not share one and do not allocate
    // one for each file.
    thread_local std::vector<unsigned char> buffer(1 << 20);
    int readError = 0;
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // Kept aside because close may change errno. The loop ends alike at the end of the file
        // and on an error, and this value tells them apart once the descriptor is closed.
        if (n < 0) readError = errno;
        if (n <= 0) break;
        digest.size += static_cast<std::uintmax_t>(n);
        ok = EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    if (readError != 0)
        throw std::system_error(readError, std::generic_category(), "cannot read " + file.string());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A context that could not be made, or a failed start or update, has left ok false and ends
    // here too, before the context is used again.
    if (!ok || EVP_DigestFinal_ex(context.get(), md, &length) != 1)
        throw std::runtime_error("MD5 failed for " + file.string());
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        digest.md5 += hex[md[i] >> 4];
        digest.md5 += hex[md[i] & 0x0F];
    }
    return digest;
}

// Writes the file under a hidden temporary name and renames it into place once complete.
void writeInstance(ExamInstance& instance, const FileFacts& facts, E_TransferSyntax syntax) {
    std::string hidden(".");  // built step by step: GCC 12 warns wrongly on "." + string at -O3
    hidden += instance.id;
    hidden += ".part";
    // In the same folder as the final file, so the rename stays within one file system and does
    // not turn into a copy.
    const fs::path temp = instance.file.parent_path() / hidden;
    try {
        DcmFileFormat file;
        buildFile(file, facts);
        check(file.saveFile(temp.c_str(), syntax, EET_ExplicitLength, EGL_withoutGL,
                            EPD_withoutPadding),
              ("cannot write " + temp.string()).c_str());
        // Digests what was saved by reading it back, so the hash and size belong to the finished
        // file, deflated or not, and not to the dataset in memory.
        const FileDigest digest = digestFile(temp);
        instance.md5 = digest.md5;
        instance.size = digest.size;
        fs::rename(temp, instance.file);
    } catch (...) {
        // The error code keeps a failed removal from throwing in place of the error that led here.
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

std::string manifestJson(const Exam& exam) {
    // The ordered variant writes keys in the order they are added. Each entry below is a list of
    // pairs that start with a string, which the library turns into an object. Hash and size are
    // left out; readExam works them out from the files.
    nlohmann::ordered_json instances = nlohmann::ordered_json::array();
    for (const auto& instance : exam.instances)
        instances.push_back(
            {{"id", instance.id}, {"seriesUID", instance.seriesUID}, {"sopUID", instance.sopUID}});
    nlohmann::ordered_json manifest;
    manifest["version"] = 1;
    manifest["studyUID"] = exam.studyUID;
    manifest["displaySeriesUID"] = exam.displaySeriesUID;
    manifest["parallel"] = 4;
    manifest["instances"] = std::move(instances);
    return manifest.dump();
}

// Names its instance by indexes, not by a pointer: the instance list is still growing while jobs
// are drawn, and growth can move its elements.
struct Job {
    std::size_t exam = 0, instance = 0;
    FileFacts facts;
};

void checkSpec(const ExamSpec& spec) {
    // The counts are checked first because they are cast to an unsigned type below, where a
    // negative one would turn into a huge number.
    if (spec.studies < 1) throw std::invalid_argument("studies must be at least 1");
    if (spec.seriesPerStudy < 1) throw std::invalid_argument("series must be at least 1");
    if (spec.instancesPerSeries < 1) throw std::invalid_argument("instances must be at least 1");
    // Also guards writeExams, which subtracts the overhead from this size in unsigned arithmetic:
    // a smaller size could wrap round to an enormous pixel count.
    if (spec.instanceBytes < minimumInstanceBytes())
        throw std::invalid_argument("instance size must be at least " +
                                    std::to_string(minimumInstanceBytes()) + " bytes");
    if (spec.instanceBytes > maximumInstanceBytes)
        throw std::invalid_argument("instance size must be at most " +
                                    std::to_string(maximumInstanceBytes) + " bytes");
    // The product is not used; only whether it fits matters, since it is the number of jobs.
    std::size_t total = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(spec.studies),
                               static_cast<std::size_t>(spec.seriesPerStudy), &total) ||
        __builtin_mul_overflow(total, static_cast<std::size_t>(spec.instancesPerSeries), &total))
        throw std::invalid_argument("too many instances");
}

}  // namespace

std::size_t minimumInstanceBytes() {
    // Worked out once, on the first call. The largest int in both numbers gives their longest
    // decimal text, so the result does not depend on a spec; the 2 added is one pixel.
    static const std::size_t bytes =
        fileOverhead(std::numeric_limits<int>::max(), std::numeric_limits<int>::max(),
                     EXS_LittleEndianExplicit) +
        2;
    return bytes;
}

std::vector<Exam> writeExams(const fs::path& root, const ExamSpec& spec) {
    checkSpec(spec);
    const E_TransferSyntax syntax = transferSyntax(spec.syntax);
    // All files share one shape. The overhead is taken with the highest series and instance
    // numbers, whose text is longest, so files with shorter numbers come out no larger. If the
    // overhead were 1000 bytes, a wanted 3000 would leave 1000 pixels, hence 40 rows by 25
    // columns. A deflated file is sized before compression.
    const auto [rows, columns] = imageShape(
        (spec.instanceBytes - fileOverhead(spec.seriesPerStudy, spec.instancesPerSeries, syntax)) /
        2);

    // Every name and pattern is drawn first, in one order, so a seed gives the same exams
    // however the files are later spread over threads.
    Randomness random(spec.seed);
    std::vector<Exam> exams(static_cast<std::size_t>(spec.studies));
    std::vector<Job> jobs;
    for (std::size_t e = 0; e < exams.size(); ++e) {
        Exam& exam = exams[e];
        // A new draw, or a moved one, changes every value after it for a given seed.
        const auto tokenBytes = random.bytes<32>();
        exam.token = base64url(tokenBytes.data(), tokenBytes.size());
        exam.folder = root / exam.token;
        exam.studyUID = uuidUid(uuidBytes(random));
        // Five characters, eight hex digits and the closing zero take 14 of the 16 bytes.
        // fileOverhead counts on this same length of 13 characters.
        char patientId[16];
        std::snprintf(patientId, sizeof patientId, "DEMO-%08X",
                      static_cast<unsigned>(random.word() & 0xFFFFFFFFu));
        for (int s = 0; s < spec.seriesPerStudy; ++s) {
            const std::string seriesUID = uuidUid(uuidBytes(random));
            if (s == 0) exam.displaySeriesUID = seriesUID;
            for (int i = 0; i < spec.instancesPerSeries; ++i) {
                ExamInstance instance;
                instance.id = uuidText(uuidBytes(random));
                instance.seriesUID = seriesUID;
                instance.sopUID = uuidUid(uuidBytes(random));
                instance.file = exam.folder / "files" / instance.id;
                Job job;
                job.exam = e;
                // The size before the push below is the index this instance is about to get.
                job.instance = exam.instances.size();
                job.facts = {exam.studyUID, seriesUID, instance.sopUID, patientId,    s + 1,
                             i + 1,         rows,      columns,         random.word()};
                jobs.push_back(std::move(job));
                exam.instances.push_back(std::move(instance));
            }
        }
    }

    if (const auto made = createPrivateFolders(root); !made)
        throw std::system_error(made.error(), "cannot create " + root.string());
    // Holds only folders this call has made, so a failure on an existing exam folder leaves that
    // folder alone. The root is not in it and stays.
    std::vector<fs::path> made;
    auto removeMade = [&made] {
        std::error_code ignored;
        for (const auto& folder : made) fs::remove_all(folder, ignored);
    };
    try {
        for (const Exam& exam : exams) {
            // mkdir, not create_directories: an existing exam folder is never written into.
            if (::mkdir(exam.folder.c_str(), 0700) != 0) {
                // Saved at once, because building the message allocates and could change errno.
                const int error = errno;
                throw std::system_error(error, std::generic_category(),
                                        "cannot create exam folder " + exam.folder.string());
            }
            // Noted before the inner folder is made, so the exam folder is removed if that step
            // fails.
            made.push_back(exam.folder);
            if (::mkdir((exam.folder / "files").c_str(), 0700) != 0)
                throw std::system_error(errno, std::generic_category(),
                                        "cannot create " + (exam.folder / "files").string());
        }

        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex failureLock;
        std::exception_ptr firstFailure;
        // hardware_concurrency may return 0, which becomes 1, and there are no more workers than
        // jobs. checkSpec ensures at least one job, which clamp needs for its bounds to be in
        // order.
        const int width = static_cast<int>(
            std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, jobs.size()));
        {
            OperationQueue workers(width, "make-exam");
            for (int w = 0; w < width; ++w) {
                workers.add([&] {
                    // Workers draw indexes from one atomic counter, so no job is done twice and a
                    // quick worker simply takes more. With four workers the first draws are 0 to
                    // 3, and whoever finishes first takes 4. After a failure the others finish
                    // their current file and stop.
                    for (std::size_t j = next++; j < jobs.size() && !failed; j = next++) {
                        try {
                            // Needs no lock: each job names a different instance, and the vectors
                            // no longer change size.
                            writeInstance(exams[jobs[j].exam].instances[jobs[j].instance],
                                          jobs[j].facts, syntax);
                        } catch (...) {
                            // The exception is kept here for the calling thread to rethrow. The
                            // lock lets one of several simultaneous failures win, and the first is
                            // the one reported.
                            std::lock_guard guard(failureLock);
                            if (!firstFailure) firstFailure = std::current_exception();
                            failed = true;
                        }
                    }
                });
            }
            // The tasks refer to local variables of this function, so they have to be done before
            // these go away. It also means firstFailure can be read below without the lock.
            workers.waitUntilAllOperationsAreFinished();
        }
        if (firstFailure) std::rethrow_exception(firstFailure);

        // The manifest comes last: an exam that has one has all its files.
        for (const Exam& exam : exams) {
            if (const auto written =
                    writeFileAtomically(exam.folder / "manifest.json", manifestJson(exam));
                !written)
                throw std::system_error(written.error(),
                                        "cannot write " + (exam.folder / "manifest.json").string());
        }
    } catch (...) {
        // Removes all exams of this call, including those already complete with a manifest: the
        // caller gets every exam or none.
        removeMade();
        throw;
    }
    return exams;
}

Exam readExam(const fs::path& examFolder) {
    Exam exam;
    // A path with a trailing slash has an empty last part: "exams/abc/" would give an empty token,
    // and its parent path is "exams/abc".
    exam.folder = examFolder.filename().empty() ? examFolder.parent_path() : examFolder;
    exam.token = exam.folder.filename().string();

    const fs::path manifestFile = exam.folder / "manifest.json";
    std::string bytes;
    {
        const int fd = ::open(manifestFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(),
                                    "cannot open " + manifestFile.string());
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved before close, which may change it.
                const int error = errno;
                ::close(fd);
                throw std::system_error(error, std::generic_category(),
                                        "cannot read " + manifestFile.string());
            }
            if (n == 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    Manifest manifest;
    try {
        // Decoding errors are rethrown with the file's path, since the caller may be reading
        // several exams.
        manifest = decodeManifest(bytes);
    } catch (const std::exception& e) {
        throw std::runtime_error(manifestFile.string() + " does not decode: " + e.what());
    }
    exam.studyUID = manifest.studyUID;
    exam.displaySeriesUID = manifest.displaySeriesUID;
    for (const Image& image : manifest.instances) {
        // The id becomes a file name: anything but an instance id could lead outside the exam.
        if (!valid(image.id, patterns::instanceId))
            throw std::runtime_error(manifestFile.string() + " names an invalid instance id");
        ExamInstance instance;
        instance.id = image.id;
        instance.seriesUID = image.seriesUID;
        instance.sopUID = image.sopUID;
        instance.file = exam.folder / "files" / image.id;
        // Worked out anew, as the manifest holds neither hash nor size. A file that is missing or
        // cannot be read throws, so no partly filled exam is returned.
        const FileDigest digest = digestFile(instance.file);
        instance.md5 = digest.md5;
        instance.size = digest.size;
        exam.instances.push_back(std::move(instance));
    }
    return exam;
}

}  // namespace pralo::tools
