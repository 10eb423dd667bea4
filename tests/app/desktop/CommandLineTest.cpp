// A newcomer's first commands at a terminal: --help, --version, a mistyped option. The real
// program answers each at once, before any window, claim on the channel or message to a
// running connector.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "BuildConfig.hpp"
#include "DesktopSupport.hpp"
#include "app/CommandLine.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace pralo::test {
namespace {

TEST(CommandLineTest, OptionsAreAnsweredAtOnceWithoutAWindowOrTheChannel) {
    const std::string usage(app::usageText);
    const std::string version = "pralo-connector " + std::string(build::version) + "\n";
    const std::string unknown =
        "pralo-connector: unknown option '--x'\n"
        "Try 'pralo-connector --help'.\n";
    const std::string request = requestFor(
        "http://127.0.0.1:8080/api/osirix-connector/"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/manifest");
    const std::string selfTest = readFile(PRALO_SELF_TEST_EXPECTED);
    const std::string cannotWrite = "pralo-connector: cannot write the answer\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out, err;
        bool fullDisk = false;  // standard output is /dev/full
    };
    // The self-test wins wherever it stands; otherwise the first option decides.
    const std::vector<Case> cases{
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--version"}, 0, version, ""},
        {{request, "--version", "--help"}, 0, version, ""},
        {{"--help", request, "--self-test"}, 0, selfTest, ""},
        {{"--x", "--self-test"}, 0, selfTest, ""},
        {{"--x"}, 2, "", unknown},
        {{"--x", "--help"}, 2, "", unknown},
        // Single-dash words are options too; only Qt's own go on to QApplication.
        {{"-x", "--help"},
         2,
         "",
         "pralo-connector: unknown option '-x'\nTry 'pralo-connector --help'.\n"},
        {{"-platform", "offscreen", "-reverse", "-style=fusion", "--version"}, 0, version, ""},
        // An answer that cannot be written is not an answer.
        {{"--help"}, 1, "", cannotWrite, true},
        {{"--version"}, 1, "", cannotWrite, true},
        {{"--self-test"}, 1, "", "FAIL: the result line could not be written\n", true},
        // Control bytes from the command line never reach the terminal.
        {{"--\x1b]0;x\a"},
         2,
         "",
         "pralo-connector: unknown option '--?]0;x?'\nTry 'pralo-connector --help'.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << &c - cases.data());
        TempDir dir;
        const auto home = dir / "home", runtime = dir / "run";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);

        std::vector<std::string> argv{PRALO_CONNECTOR_PROGRAM};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const int status = runProgram(argv,
                                      {
                                          "HOME=" + home.string(),
                                          "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                          "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                          "XDG_RUNTIME_DIR=" + runtime.string(),
                                          "TMPDIR=" + dir.path().string(),
                                          // No such platform: a start that got as far as Qt
                                          // ends at once, non-zero, instead of showing a window.
                                          "QT_QPA_PLATFORM=none",
                                      },
                                      {c.fullDisk ? "/dev/full" : dir / "out", dir / "err"});
        EXPECT_EQ(status, c.status);
        if (!c.fullDisk) {
            EXPECT_EQ(readFile(dir / "out"), c.out);
        }
        EXPECT_EQ(readFile(dir / "err"), c.err);
        EXPECT_TRUE(std::filesystem::is_empty(runtime)) << "lock or socket made";
        EXPECT_TRUE(std::filesystem::is_empty(home)) << "settings or support folder made";
    }
    for (const char* option : {"--help", "--version", "--self-test"})
        EXPECT_NE(usage.find(option), std::string::npos) << option << " is not in the usage text";
}

}  // namespace
}  // namespace pralo::test
