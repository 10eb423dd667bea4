// Reading the identity of a downloaded instance, as every image's download does before the file
// moves into the viewer: a 4 KiB instance held in memory (the common case) and a 512 KiB one, in
// each transfer syntax make-exam writes, and from a descriptor past a 4 KiB head, up to a 64 MiB
// file; with trailing padding, and with encapsulated pixel data of many fragments, whose item
// headers the order check reads to the end of the file. Each case runs readDicomIdentity (the
// walk, DCMTK's parse where the walk declines) and, as "_dcmtk", DCMTK's parse alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

// clang-format off
#include <dcmtk/config/osconfig.h>  // must come before any other DCMTK header
// clang-format on
#include <dcmtk/dcmdata/dcfilefo.h>

#include "dicom/DicomIdentity.hpp"
#include "make-exam/Exam.hpp"

namespace {

namespace fs = std::filesystem;
using pralo::tools::ExamSyntax;

constexpr std::size_t small = 4 * 1024, large = 512 * 1024, huge = 64 * 1024 * 1024;

struct Instance {
    fs::path file;
    std::string bytes, sop, series, study;
};

// One instance of `bytes` bytes in `syntax`, written once per run (by whichever thread asks first)
// into a private folder that is removed at exit.
const Instance& instance(std::size_t bytes, ExamSyntax syntax) {
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "dicom-identity-bench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        });
        return fs::path(pattern);
    }();
    static std::mutex lock;
    static std::map<std::pair<std::size_t, ExamSyntax>, Instance> made;
    std::lock_guard guard(lock);
    auto [at, inserted] = made.try_emplace({bytes, syntax});
    if (inserted) {
        const pralo::tools::ExamSpec spec{.studies = 1,
                                          .seriesPerStudy = 1,
                                          .instancesPerSeries = 1,
                                          .instanceBytes = bytes,
                                          .seed = 42,
                                          .syntax = syntax};
        const auto exam = pralo::tools::writeExams(root / std::to_string(made.size()), spec).at(0);
        Instance& i = at->second;
        i.file = exam.instances.at(0).file;
        std::ifstream in(i.file, std::ios::binary);
        i.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        i.sop = exam.instances[0].sopUID;
        i.series = exam.instances[0].seriesUID;
        i.study = exam.studyUID;
    }
    return at->second;
}

// Whether DCMTK's dictionary knows `tag` as a short string.
bool knownString(DcmTag tag) {
    const DcmEVR vr = tag.getEVR();
    return (vr == EVR_LO || vr == EVR_SH || vr == EVR_CS || vr == EVR_DS || vr == EVR_IS) &&
           std::string_view(tag.getTagName()) != DcmTag_ERROR_TagName;
}

// The 4 KiB instance with a header as long as a CT scanner writes: `count` more elements before
// the study and series UIDs, each a short string the dictionary knows: general and acquisition
// attributes (groups 0008 and 0018) and, a third of them, a vendor's private group.
const Instance& withFullHeader(std::size_t count) {
    static std::mutex lock;
    static std::map<std::size_t, Instance> made;
    std::lock_guard guard(lock);
    auto [at, inserted] = made.try_emplace(count);
    if (inserted) {
        Instance& i = at->second;
        i = instance(small, ExamSyntax::explicitLittleEndian);
        DcmFileFormat file;
        if (file.loadFile(i.file.c_str()).bad()) std::abort();
        DcmDataset& data = *file.getDataset();
        const char* creator = "GEMS_ACQU_01";
        data.putAndInsertString(DcmTag(0x0019, 0x0010, EVR_LO), creator);
        std::size_t added = 0;
        const auto add = [&](const DcmTag& tag) {
            if (added == count || !knownString(tag) || data.tagExists(tag)) return;
            if (data.putAndInsertString(DcmTag(tag, EVR_LO), "SOMEVALUE 12.5").bad()) std::abort();
            ++added;
        };
        for (Uint16 e = 0x1000; e < 0x1100 && added < count / 3; ++e)
            add(DcmTag(0x0019, e, creator));
        for (Uint16 e = 0x0010; e < 0x1000 && added < count / 2; ++e) add(DcmTag(0x0008, e));
        for (Uint16 e = 0x0010; e < 0x9000 && added < count; ++e) add(DcmTag(0x0018, e));
        if (added != count) std::abort();
        i.file += ".full";
        if (file.saveFile(i.file.c_str(), EXS_LittleEndianExplicit).bad()) std::abort();
        std::ifstream in(i.file, std::ios::binary);
        i.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return at->second;
}

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}

// A make-exam instance changed by `change`, written beside it once.
const Instance& changed(const Instance& from, const std::string& suffix,
                        std::string (*change)(const std::string&)) {
    static std::mutex lock;
    static std::map<std::string, Instance> made;
    std::lock_guard guard(lock);
    auto [at, inserted] = made.try_emplace(from.file.string() + suffix);
    if (inserted) {
        Instance& i = at->second;
        i = from;
        i.bytes = change(from.bytes);
        i.file += suffix;
        std::ofstream(i.file, std::ios::binary) << i.bytes;
    }
    return at->second;
}

// 4096 zero bytes after the last element: trailing bytes read to their end.
std::string padded(const std::string& bytes) {
    return bytes + std::string(4096, '\0');
}

// The pixel data (the last element) as 2000 fragments of 256 bytes, an encapsulated image's shape.
std::string fragmented(const std::string& bytes) {
    const std::string pixelData("\xe0\x7f\x10\x00", 4), item("\xfe\xff\x00\xe0", 4);
    std::string out = bytes.substr(0, bytes.rfind(pixelData));
    out += pixelData + "OB" + std::string(2, '\0') + le32(0xFFFFFFFF) + item + le32(0);
    for (int i = 0; i < 2000; ++i) out += item + le32(256) + std::string(256, 'x');
    return out + std::string("\xfe\xff\xdd\xe0", 4) + le32(0);
}

using Reader = std::optional<pralo::DicomIdentity> (*)(std::string_view head,
                                                       const pralo::File* rest);
const Reader connector = pralo::readDicomIdentity;
const Reader dcmtk = pralo::detail::readDicomIdentityWithDcmtk;

void check(benchmark::State& state, Reader read, const Instance& instance, std::string_view head,
           const pralo::File* rest) {
    for (auto _ : state) {
        const auto identity = read(head, rest);
        if (!identity ||
            !pralo::sameInstance(*identity, instance.sop, instance.series, instance.study)) {
            state.SkipWithError("identity not read");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void inMemory(benchmark::State& state, Reader read, std::size_t bytes, ExamSyntax syntax) {
    const Instance& i = instance(bytes, syntax);
    check(state, read, i, i.bytes, nullptr);
}

void fullHeader(benchmark::State& state, Reader read, std::size_t count) {
    const Instance& i = withFullHeader(count);
    check(state, read, i, i.bytes, nullptr);
}

// Only the first `head` bytes in memory: what lies past them comes from the file.
void fromFile(benchmark::State& state, Reader read, const Instance& i, std::size_t head) {
    const pralo::File file{pralo::Descriptor(::open(i.file.c_str(), O_RDONLY | O_CLOEXEC))};
    check(state, read, i, std::string_view(i.bytes).substr(0, head), &file);
}

void throughDescriptor(benchmark::State& state, Reader read, std::size_t bytes, std::size_t head) {
    fromFile(state, read, instance(bytes, ExamSyntax::explicitLittleEndian), head);
}

void paddedInMemory(benchmark::State& state, Reader read, std::size_t bytes) {
    const Instance& i =
        changed(instance(bytes, ExamSyntax::explicitLittleEndian), ".padded", padded);
    check(state, read, i, i.bytes, nullptr);
}

void fragments(benchmark::State& state, Reader read, std::size_t head) {
    fromFile(state, read,
             changed(instance(small, ExamSyntax::explicitLittleEndian), ".fragments", fragmented),
             head);
}

// Each case with both readers, side by side.
#define BOTH(function, name, ...)                                                            \
    BENCHMARK_CAPTURE(function, name, connector, __VA_ARGS__)->Unit(benchmark::kNanosecond); \
    BENCHMARK_CAPTURE(function, name##_dcmtk, dcmtk, __VA_ARGS__)->Unit(benchmark::kNanosecond)

BOTH(inMemory, explicit_4KiB, small, ExamSyntax::explicitLittleEndian);
BOTH(inMemory, explicit_512KiB, large, ExamSyntax::explicitLittleEndian);
BOTH(inMemory, implicit_4KiB, small, ExamSyntax::implicitLittleEndian);
BOTH(inMemory, deflated_4KiB, small, ExamSyntax::deflatedExplicitLittleEndian);
BOTH(inMemory, deflated_512KiB, large, ExamSyntax::deflatedExplicitLittleEndian);
BOTH(fullHeader, explicit_120_more_elements, 120);
BOTH(throughDescriptor, head_4KiB_512KiB, large, small);
BOTH(throughDescriptor, head_132B_512KiB, large, 132);
BOTH(throughDescriptor, head_64KiB_64MiB, huge, 64 * 1024);
BOTH(paddedInMemory, explicit_4KiB_4KiB_zeros_after, small);
BOTH(fragments, head_4KiB_2000_fragments, small);
// Two and four workers at once (a transfer runs four): items_per_second is the sum over threads.
BENCHMARK_CAPTURE(inMemory, explicit_4KiB_threads, connector, small,
                  ExamSyntax::explicitLittleEndian)
    ->Unit(benchmark::kNanosecond)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK_CAPTURE(inMemory, explicit_4KiB_threads_dcmtk, dcmtk, small,
                  ExamSyntax::explicitLittleEndian)
    ->Unit(benchmark::kNanosecond)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
