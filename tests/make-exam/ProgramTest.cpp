/*
 * Drives the make-exam command line in process and checks its exit code, its two output streams
 * and the files it leaves behind. Successful runs are followed from the printed line to the folder
 * it names, which readExam then loads. The exit codes form a contract: 0 for success, 1 for a
 * failed write, 2 for bad arguments. Tests that write work in a temporary folder.
 */
#include "make-exam/Program.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "make-exam/Exam.hpp"
#include "support/TempDir.hpp"

namespace pralo::tools {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int code;
    std::string out, err;
};

// Output goes into string streams instead of the console, so a test can examine both streams after
// the call.
Outcome run(const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    const int code = runMakeExam(arguments, out, err);
    return {code, out.str(), err.str()};
}

TEST(MakeExamProgram, PrintsOneLinePerExam) {
    test::TempDir root;
    const fs::path out = root / "exams";
    const Outcome result = run({"--out", out.string(), "--studies", "2", "--series", "1",
                                "--instances", "3", "--size", "4096", "--seed", "5"});
    ASSERT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.err, "");

    std::istringstream lines(result.out);
    std::string token, folder, count;
    int exams = 0;
    // A line holds the token, the folder and the instance count, separated by tabs. The third read
    // stops at the newline, so the loop handles one exam per round and ends when the output does.
    while (std::getline(lines, token, '\t') && std::getline(lines, folder, '\t') &&
           std::getline(lines, count)) {
        ++exams;
        // The token doubles as the folder's name under the output directory.
        EXPECT_EQ(fs::path(folder), out / token);
        EXPECT_EQ(count, "3");
        const Exam exam = readExam(folder);
        EXPECT_EQ(exam.instances.size(), 3u);
        for (const auto& instance : exam.instances) {
            // The size asked for is an upper limit that a file may miss by up to 300 bytes: for
            // 4096, sizes from 3796 to 4096 pass.
            EXPECT_LE(instance.size, 4096u);
            EXPECT_GE(instance.size, 4096u - 300);
        }
    }
    // Guards against an empty output, with which the loop above would check nothing.
    EXPECT_EQ(exams, 2);
}

TEST(MakeExamProgram, RefusesBadArgumentsClearly) {
    test::TempDir root;
    const std::string out = (root / "exams").string();
    // The limits come from the program's own functions and constants, so the expected messages
    // follow when a limit changes.
    const std::string minimum = std::to_string(minimumInstanceBytes());
    const std::string tooSmall = std::to_string(minimumInstanceBytes() - 1);
    const std::string maximum = std::to_string(maximumInstanceBytes);
    // Each text in says has to occur somewhere in the error output. 2GB is quoted whole because GB
    // is not a known unit, while MiB is taken off as one and leaves an empty number.
    // 99999999999999GiB is about 10^23 bytes, beyond 64 bits, and must be reported as too large
    // instead of wrapping to a small size.
    const struct {
        std::vector<std::string> arguments;
        std::string says;
    } cases[] = {
        {{}, "--out DIR is required"},
        {{"--studies", "2"}, "--out DIR is required"},
        {{"--out", out, "--verbose"}, "unknown argument '--verbose'"},
        {{"--out", out, "extra"}, "unknown argument 'extra'"},
        {{"--out"}, "--out needs a value"},
        {{"--out", out, "--studies", "0"}, "--studies must be at least 1"},
        {{"--out", out, "--series", "-2"}, "--series must be at least 1"},
        {{"--out", out, "--instances", "ten"}, "--instances needs a whole number, got 'ten'"},
        {{"--out", out, "--instances", "3x"}, "--instances needs a whole number"},
        {{"--out", out, "--studies", "99999999999"}, "--studies is too large"},
        {{"--out", out, "--size", tooSmall}, "--size must be at least " + minimum + " bytes"},
        {{"--out", out, "--size", "4GiB"}, "--size must be at most " + maximum + " bytes"},
        {{"--out", out, "--size", "2GB"}, "--size needs a whole number, got '2GB'"},
        {{"--out", out, "--size", "MiB"}, "--size needs a whole number, got ''"},
        {{"--out", out, "--size", "99999999999999GiB"}, "--size is too large"},
        {{"--out", out, "--seed", "-1"}, "--seed needs a whole number"},
        {{"--out", out, "--syntax", "big-endian"},
         "--syntax needs explicit, implicit or deflated, got 'big-endian'"},
    };
    for (const auto& c : cases) {
        const Outcome result = run(c.arguments);
        EXPECT_EQ(result.code, 2) << c.says;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("usage: make-exam"), std::string::npos);
        EXPECT_EQ(result.out, "");
    }
    // Holds after all the cases together: bad arguments are refused before the output folder is
    // created.
    EXPECT_FALSE(fs::exists(out));
}

TEST(MakeExamProgram, TakesSizesInBinaryUnits) {
    test::TempDir root;
    // The units count in powers of 1024: 8KiB is 8 * 1024 = 8192 bytes.
    for (const auto& [size, bytes] : {std::pair{"8KiB", 8192u}, std::pair{"1MiB", 1048576u}}) {
        const fs::path out = root / size;
        const Outcome result =
            run({"--out", out.string(), "--series", "1", "--instances", "1", "--size", size});
        ASSERT_EQ(result.code, 0) << result.err;
        // The text before the first tab is the token, which names the exam's folder under out.
        const Exam exam = readExam(out / result.out.substr(0, result.out.find('\t')));
        ASSERT_EQ(exam.instances.size(), 1u);
        EXPECT_LE(exam.instances[0].size, bytes) << size;
        EXPECT_GE(exam.instances[0].size, bytes - 300) << size;
    }
}

TEST(MakeExamProgram, WritesTheTransferSyntaxAsked) {
    const struct {
        const char* flag;
        std::string uid;  // as the file meta information holds it, padded to even length
    } syntaxes[] = {
        {"explicit", std::string("1.2.840.10008.1.2.1") + '\0'},
        {"implicit", std::string("1.2.840.10008.1.2") + '\0'},
        {"deflated", "1.2.840.10008.1.2.1.99"},
    };
    // The length is part of the searched bytes, so the explicit UID, 19 characters padded to 20,
    // cannot match at the start of the deflated one, which has 22.
    for (const auto& [flag, uid] : syntaxes) {
        SCOPED_TRACE(flag);
        // A fresh folder for each syntax keeps the runs from meeting each other's exams.
        test::TempDir root;
        const Outcome result = run({"--out", (root / "exams").string(), "--instances", "1",
                                    "--series", "1", "--syntax", flag});
        ASSERT_EQ(result.code, 0) << result.err;
        // Cuts out the second field in two steps: first everything up to the first tab goes, then
        // everything from the next one on.
        const std::string folder = result.out.substr(result.out.find('\t') + 1);
        const Exam exam = readExam(folder.substr(0, folder.find('\t')));
        const std::string bytes = test::readFile(exam.instances.at(0).file);
        // (0002,0010) Transfer Syntax UID, explicit VR "UI", then its length and value.
        const std::string header =
            std::string("\x02\0\x10\0UI", 6) + static_cast<char>(uid.size()) + '\0';
        EXPECT_NE(bytes.find(header + uid), std::string::npos);
    }
}

// The same arguments and seed lead to the same exam folder, so the second run finds it already
// there and must fail with code 1 instead of writing into it.
TEST(MakeExamProgram, ReportsAFailedWrite) {
    test::TempDir root;
    const std::string out = (root / "exams").string();
    ASSERT_EQ(run({"--out", out, "--instances", "1", "--size", "4096", "--seed", "9"}).code, 0);
    const Outcome again = run({"--out", out, "--instances", "1", "--size", "4096", "--seed", "9"});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("exam folder"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace pralo::tools
