#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pralo::tools {

// The transfer syntax of the files' datasets; the file meta information is always explicit VR
// little endian.
enum class ExamSyntax {
    explicitLittleEndian,          // 1.2.840.10008.1.2.1
    implicitLittleEndian,          // 1.2.840.10008.1.2
    deflatedExplicitLittleEndian,  // 1.2.840.10008.1.2.1.99
};

// What to write: `studies` exams, each with `seriesPerStudy` series of `instancesPerSeries`
// DICOM files of about `instanceBytes` bytes.
struct ExamSpec {
    int studies = 1;
    int seriesPerStudy = 2;
    int instancesPerSeries = 10;
    std::size_t instanceBytes = 64 * 1024;  // target size of each file (before deflation)
    std::uint64_t seed = 0;  // 0: random; otherwise the same seed writes the same exams
    ExamSyntax syntax = ExamSyntax::explicitLittleEndian;
};

struct ExamInstance {
    std::string id, seriesUID, sopUID;
    std::filesystem::path file;
    std::string md5;          // 32 lower-case hex digits of the file's bytes
    std::uintmax_t size = 0;  // bytes
};

// One study as the server would offer it:
//   <root>/<token>/manifest.json   the manifest document, served as is
//   <root>/<token>/files/<id>      the DICOM file of instance <id>
struct Exam {
    std::string token;
    std::filesystem::path folder;  // <root>/<token>
    std::string studyUID, displaySeriesUID;
    std::vector<ExamInstance> instances;  // manifest order
};

// The smallest and largest `instanceBytes` a file can be made to: the smallest holds every
// attribute and one pixel (in explicit VR, whose headers are the longest).
std::size_t minimumInstanceBytes();
// The largest leaves room for the benchmark's 2 GiB instance, below the 4 GiB a DICOM element's
// length can say.
inline constexpr std::size_t maximumInstanceBytes = std::size_t{3} << 30;

// Writes the exams under `root` (created when missing) and returns them in the order written.
// Each file appears under its final name only when complete, and an exam's manifest only once
// all its files are there. Throws std::invalid_argument for a spec it cannot meet (a count below
// 1, a size out of range) and std::runtime_error when an exam folder already exists or writing
// fails; exams of a failed call are removed again.
std::vector<Exam> writeExams(const std::filesystem::path& root, const ExamSpec& spec);

// Reads an exam back from its manifest.json and files, computing each file's MD5 and size.
// Throws std::runtime_error when the manifest does not decode, names an id that is not an
// instance id, or a file is missing.
Exam readExam(const std::filesystem::path& examFolder);

}  // namespace pralo::tools
