/*
 * Checks LSOpenCFURLRef by building small application bundles in a temporary folder and opening
 * them by URL. In the successful case the bundle's program is a shell script that reports its
 * surroundings through a file and then waits, so the test and the script signal each other by
 * creating files. The refusals run from a table of broken bundles and must give an error and a
 * null result. URLs made or received here are released by the test that holds them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>

#include "MacSdk.h"
#include "support/Eventually.hpp"
#include "support/TempDir.hpp"

namespace pralo::macsim {
namespace {

using pralo::test::eventually;
using pralo::test::readFile;
using pralo::test::TempDir;
using pralo::test::writeFile;
namespace fs = std::filesystem;

// Passes the byte length explicitly and marks the path as a folder. The caller owns the result and
// must CFRelease it.
CFURLRef launchUrl(const fs::path& path) {
    const std::string text = path.string();
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                   reinterpret_cast<const UInt8*>(text.data()),
                                                   static_cast<CFIndex>(text.size()), true);
}

// Falls back to a readable text, so that a failed conversion shows up in the comparison and the
// unfilled buffer is not read.
std::string launchPath(CFURLRef url) {
    UInt8 path[PROC_PIDPATHINFO_MAXSIZE];
    return CFURLGetFileSystemRepresentation(url, true, path, sizeof path)
               ? reinterpret_cast<const char*>(path)
               : "(none)";
}

// A bundle whose Info.plist names `program`, written into Contents/MacOS when `script` is not
// empty.
fs::path launchBundle(const fs::path& dir, const std::string& infoEntries,
                      const std::string& program, const std::string& script,
                      fs::perms mode = fs::perms::owner_all) {
    const fs::path bundle = dir / "Viewer.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    writeFile(bundle / "Contents" / "Info.plist",
              "<plist><dict>" + infoEntries + "</dict></plist>");
    // An empty script leaves Contents/MacOS without the program, which is how the ProgramMissing
    // case is made.
    if (!script.empty()) {
        writeFile(bundle / "Contents" / "MacOS" / program, script);
        fs::permissions(bundle / "Contents" / "MacOS" / program, mode);
    }
    return bundle;
}

const std::string namesViewer = "<key>CFBundleExecutable</key><string>Viewer</string>";

// The fields of /proc/PID/stat after the program's name: state, parent, group, session...
std::vector<long> statFields(const std::string& stat) {
    // The name stands in parentheses and may itself hold spaces or a ")", so the search runs from
    // the end. From "42 (a) b) S 1 42 42" the part kept is "S 1 42 42".
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string state;
    in >> state;
    // The state is a letter and is read apart, so index 0 is the parent, 1 the process group and 2
    // the session.
    std::vector<long> fields;
    long value;
    while (in >> value) fields.push_back(value);
    return fields;
}

// The program writes down what it was given (its standard streams, its working folder,
// whether a descriptor the caller left inheritable reached it, its process facts), then runs on
// until the test lets it finish, after the launch has returned.
TEST(LSOpenCFURLRef, StartsTheBundlesProgramDetached) {
    TempDir dir;
    const int original = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The number is at least 50 so that it cannot be mistaken for a descriptor the small script
    // opens itself.
    const int inheritable = fcntl(original, F_DUPFD, 50);  // not close-on-exec
    ::close(original);
    ASSERT_GE(inheritable, 50);
    const std::string folder = dir.path().string();
    // $$ stays the script's own PID inside $(...), so readlink sees the script's streams and not
    // the substitution's pipe. The facts are written under another name and moved, so the test
    // cannot read half a file. The wait is bounded at 1000 sleeps of 0.01 s, about ten seconds, so
    // the script ends even if the test stops early. The printf order must match the getline order
    // below.
    const std::string script =
        "#!/bin/sh\n"
        "d='" +
        folder +
        "'\n"
        "in=$(readlink /proc/$$/fd/0)\n"
        "out=$(readlink /proc/$$/fd/1)\n"
        "err=$(readlink /proc/$$/fd/2)\n"
        "here=$(pwd)\n"
        "if [ -e /proc/$$/fd/" +
        std::to_string(inheritable) +
        " ]; then "
        "fd=inherited; else fd=closed; fi\n"
        "stat=$(cat /proc/$$/stat)\n"
        "printf '%s\\n' \"$in\" \"$out\" \"$err\" \"$here\" \"$fd\" \"$stat\""
        " > \"$d/facts.part\"\n"
        "mv \"$d/facts.part\" \"$d/facts\"\n"
        "i=0\n"
        "while [ ! -e \"$d/go\" ] && [ $i -lt 1000 ]; do sleep 0.01; "
        "i=$((i+1)); done\n"
        ": > \"$d/done\"\n";
    const fs::path bundle = launchBundle(dir.path(), namesViewer, "Viewer", script);

    const CFURLRef url = launchUrl(bundle);
    CFURLRef launched = nullptr;
    // The inheritable descriptor is still open during this call; closing it earlier would make the
    // "closed" check pass without proving anything.
    EXPECT_EQ(LSOpenCFURLRef(url, &launched), noErr);
    CFRelease(url);
    ::close(inheritable);
    ASSERT_NE(launched, nullptr);
    EXPECT_EQ(launchPath(launched), bundle.string());
    CFRelease(launched);

    // Not our child, and no child of ours is left behind.
    errno = 0;
    // With WNOHANG a running child would give 0 and a finished one its PID; ECHILD means there is
    // none at all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // The launch returns without waiting for the program, so its report has to be polled for.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "facts"); }));
    std::istringstream facts(readFile(dir / "facts"));
    std::string in, out, err, here, fd, stat;
    std::getline(facts, in);
    std::getline(facts, out);
    std::getline(facts, err);
    std::getline(facts, here);
    std::getline(facts, fd);
    std::getline(facts, stat);
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(out, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
    EXPECT_EQ(here, "/");
    EXPECT_EQ(fd, "closed");
    const std::vector<long> fields = statFields(stat);
    ASSERT_GE(fields.size(), 3u);
    // A parent, group and session that all differ from the test's show that the program was
    // detached.
    EXPECT_NE(fields[0], ::getpid());   // parent
    EXPECT_NE(fields[1], ::getpgrp());  // process group
    EXPECT_NE(fields[2], ::getsid(0));  // session

    // The script cannot pass its loop before "go" exists, so a missing "done" shows that the
    // launch returned while the program was still running.
    EXPECT_FALSE(fs::exists(dir / "done"));
    writeFile(dir / "go", "");
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / "done"); }));
}

// One broken bundle. The text "none" in entries asks for no Info.plist, and an empty script for no
// program.
struct NoApplicationCase {
    const char* name;
    std::string entries;
    std::string script;
    fs::perms mode;
};

void PrintTo(const NoApplicationCase& c, std::ostream* out) {
    *out << c.name;
}

class LSOpenRefuses : public ::testing::TestWithParam<NoApplicationCase> {};

TEST_P(LSOpenRefuses, WhatIsNoApplication) {
    TempDir dir;
    const NoApplicationCase& c = GetParam();
    const fs::path bundle = launchBundle(dir.path(), c.entries, "Viewer", c.script, c.mode);
    // launchBundle writes an Info.plist in any case, so it is taken away afterwards.
    if (c.entries == "none") fs::remove(bundle / "Contents" / "Info.plist");
    const CFURLRef url = launchUrl(bundle);
    // Starts the result as a non-null pointer, so the null check below proves that the failing
    // call wrote to it. It is not a real URL and must not be released.
    int sentinel = 0;
    CFURLRef launched = reinterpret_cast<CFURLRef>(&sentinel);
    EXPECT_EQ(LSOpenCFURLRef(url, &launched), kLSApplicationNotFoundErr);
    EXPECT_EQ(launched, nullptr);
    CFRelease(url);
}

// ProgramNotAProgram has its execute bit but no "#!" line, so a check of the file mode would let
// it through; the failure shows when the system tries to run it and must still reach the caller.
INSTANTIATE_TEST_SUITE_P(
    Cases, LSOpenRefuses,
    ::testing::Values(NoApplicationCase{"NoInfoPlist", "none", "#!/bin/sh\n", fs::perms::owner_all},
                      NoApplicationCase{"NoExecutableKey",
                                        "<key>CFBundleIdentifier</key><string>x</string>",
                                        "#!/bin/sh\n", fs::perms::owner_all},
                      NoApplicationCase{"ProgramMissing", namesViewer, "", fs::perms::owner_all},
                      NoApplicationCase{"ProgramNotExecutable", namesViewer, "#!/bin/sh\n",
                                        fs::perms::owner_read | fs::perms::owner_write},
                      NoApplicationCase{"ProgramNotAProgram", namesViewer,
                                        "plain text, no interpreter\n", fs::perms::owner_all}),
    [](const ::testing::TestParamInfo<NoApplicationCase>& info) {
        return std::string(info.param.name);
    });

TEST(LSOpenCFURLRef, RefusesANullUrl) {
    CFURLRef launched = nullptr;
    EXPECT_EQ(LSOpenCFURLRef(nullptr, &launched), paramErr);
    EXPECT_EQ(launched, nullptr);
    // The URL is judged even when the caller wants no result, so a null second argument must not
    // be written through.
    EXPECT_EQ(LSOpenCFURLRef(nullptr, nullptr), paramErr);
}

}  // namespace
}  // namespace pralo::macsim
