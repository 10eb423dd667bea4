/*
 * Turns command-line arguments into an ExamSpec, has writeExams write the exams and prints a line
 * for each. The parse helpers report bad input by throwing UsageError, which runMakeExam catches
 * around argument parsing alone, so bad arguments end with the usage text and code 2, and failed
 * writing with code 1. Writing starts only once the whole command line has been accepted.
 */
#include "make-exam/Program.hpp"

#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "make-exam/Exam.hpp"

namespace pralo::tools {

namespace {

constexpr const char* kUsage =
    "usage: make-exam --out DIR [--studies N] [--series N] [--instances N] [--size BYTES] "
    "[--seed N] [--syntax explicit|implicit|deflated]\n"
    "BYTES may end in KiB, MiB or GiB (512MiB, 2GiB)\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts only text that is a number from first to last character: from_chars skips no leading
// space and takes no plus sign. A minus is read only for signed types, so "-1" fails here as a
// seed but parses as an int and is left to parseCount to refuse.
template <typename Number>
Number parseNumber(const std::string& flag, const std::string& text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) throw UsageError(flag + " is too large: " + text);
    // For "12x" from_chars succeeds and stops at the x, so only the comparison of `end` catches
    // the trailing text.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        throw UsageError(flag + " needs a whole number, got '" + text + "'");
    return value;
}

// A byte count, plain or in KiB, MiB or GiB.
std::size_t parseBytes(const std::string& flag, const std::string& text) {
    static constexpr struct {
        std::string_view suffix;
        int shift;
    } units[] = {{"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
    // Suffixes are case-sensitive; "64kib" matches none and then fails as a plain number. A bare
    // "KiB" leaves empty text, which parseNumber refuses.
    for (const auto& [suffix, shift] : units) {
        if (!text.ends_with(suffix)) continue;
        const auto count =
            parseNumber<std::size_t>(flag, text.substr(0, text.size() - suffix.size()));
        // Checked before shifting, because an unsigned shift silently drops high bits. With a
        // 64-bit size_t the GiB limit is 17179869183; one more would shift to 0. "2GiB" passes and
        // gives 2 << 30 = 2147483648.
        if (count > (std::numeric_limits<std::size_t>::max() >> shift))
            throw UsageError(flag + " is too large: " + text);
        return count << shift;
    }
    return parseNumber<std::size_t>(flag, text);
}

int parseCount(const std::string& flag, const std::string& text) {
    const int value = parseNumber<int>(flag, text);
    if (value < 1) throw UsageError(flag + " must be at least 1");
    return value;
}

ExamSyntax parseSyntax(const std::string& text) {
    if (text == "explicit") return ExamSyntax::explicitLittleEndian;
    if (text == "implicit") return ExamSyntax::implicitLittleEndian;
    if (text == "deflated") return ExamSyntax::deflatedExplicitLittleEndian;
    throw UsageError("--syntax needs explicit, implicit or deflated, got '" + text + "'");
}

}  // namespace

int runMakeExam(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    ExamSpec spec;
    std::optional<std::string> root;
    try {
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const std::string& flag = arguments[i];
            if (flag == "--help" || flag == "-h") {
                out << kUsage;
                return 0;
            }
            // Tested before a value is looked for, so an unknown last argument is reported as
            // unknown, not as lacking a value. It also leaves --syntax as the only flag that can
            // reach the final else below.
            if (flag != "--out" && flag != "--studies" && flag != "--series" &&
                flag != "--instances" && flag != "--size" && flag != "--seed" && flag != "--syntax")
                throw UsageError("unknown argument '" + flag + "'");
            if (i + 1 == arguments.size()) throw UsageError(flag + " needs a value");
            // Advances past the value, whatever it looks like. When a flag is repeated, the last
            // value wins.
            const std::string& value = arguments[++i];
            if (flag == "--out") {
                if (value.empty()) throw UsageError("--out needs a folder");
                root = value;
            } else if (flag == "--studies") {
                spec.studies = parseCount(flag, value);
            } else if (flag == "--series") {
                spec.seriesPerStudy = parseCount(flag, value);
            } else if (flag == "--instances") {
                spec.instancesPerSeries = parseCount(flag, value);
            } else if (flag == "--size") {
                spec.instanceBytes = parseBytes(flag, value);
                // Checking the range here makes a bad size a usage error; the
                // std::invalid_argument from writeExams would end in code 1.
                if (spec.instanceBytes < minimumInstanceBytes())
                    throw UsageError("--size must be at least " +
                                     std::to_string(minimumInstanceBytes()) +
                                     " bytes, the smallest valid file");
                if (spec.instanceBytes > maximumInstanceBytes)
                    throw UsageError("--size must be at most " +
                                     std::to_string(maximumInstanceBytes) + " bytes");
            } else if (flag == "--seed") {
                spec.seed = parseNumber<std::uint64_t>(flag, value);
            } else {
                spec.syntax = parseSyntax(value);
            }
        }
        if (!root) throw UsageError("--out DIR is required");
    } catch (const UsageError& e) {
        err << "make-exam: " << e.what() << "\n" << kUsage;
        return 2;
    }

    try {
        // The loop starts after writeExams has returned, so a failed call prints no exam lines.
        for (const Exam& exam : writeExams(*root, spec))
            out << exam.token << '\t' << exam.folder.string() << '\t' << exam.instances.size()
                << '\n';
    } catch (const std::exception& e) {
        err << "make-exam: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace pralo::tools
