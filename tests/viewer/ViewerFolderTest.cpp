/*
 * Tests how a viewer is recognised, found and started. Folder checks and bundle reading run on
 * files laid out in a temporary folder, while the launch tests start real processes. Those build
 * fake .app bundles with an Info.plist, let a copy of sleep stand for a viewer that already runs,
 * and call ensureRunning on an incoming folder's path. A launched bundle's program is a shell
 * script that writes its own process details to a marker file, which the test waits for and then
 * reads. Bundles must be in place before ensureRunning is called, since its result depends on what
 * is installed and running then.
 */
#include "viewer/OsirixViewer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/Apps.hpp"
#include "platform/Road.hpp"
#include "support/Eventually.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// this process's environment.
extern char** environ;

namespace pralo {
namespace {

namespace fs = std::filesystem;

TEST(ValidIncomingFolder, AcceptsOnlyAViewerIncomingFolder) {
    enum Kind { none, folder, file };
    // The first row is the plain valid case and every other row changes one thing in it, so a
    // failing row points at a single rule. Together they show that the family word may stand
    // anywhere in the data folder's name in any letter case, while INCOMING.noindex must match
    // exactly, even where the file system ignores case.
    const struct {
        std::string name;
        std::string data;
        std::string incoming;
        Kind incomingKind;
        Kind database;
        std::string suffix;
        bool valid;
    } cases[] = {
        {"horos", "Horos Data", "INCOMING.noindex", folder, folder, "", true},
        {"osirix", "OsiriX Data.nosync", "INCOMING.noindex", folder, folder, "", true},
        {"family in capitals", "MY HOROS LIBRARY", "INCOMING.noindex", folder, folder, "", true},
        {"trailing separator", "Horos Data", "INCOMING.noindex", folder, folder, "/", true},
        {"database of any kind", "Horos Data", "INCOMING.noindex", folder, file, "", true},
        {"other family", "Other Data", "INCOMING.noindex", folder, folder, "", false},
        {"letter case of the name", "Horos Data", "incoming.noindex", folder, folder, "", false},
        {"incoming is a file", "Horos Data", "INCOMING.noindex", file, folder, "", false},
        {"incoming is missing", "Horos Data", "INCOMING.noindex", none, folder, "", false},
        {"no database beside it", "Horos Data", "INCOMING.noindex", folder, none, "", false},
    };
    test::TempDir root;
    const OsirixViewer viewer;
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives each case its own parent, for example 1/Horos Data and then 3/MY HOROS
        // LIBRARY. Without it, the rows that share Horos Data would find the folders left by
        // earlier rows, and the missing ones would exist after all.
        const fs::path data = root / std::to_string(++n) / c.data;
        fs::create_directories(data);
        const fs::path incoming = data / c.incoming;
        // For `none` neither line creates anything, which is how the missing cases come about.
        if (c.incomingKind == folder) fs::create_directory(incoming);
        if (c.incomingKind == file) test::writeFile(incoming, "");
        if (c.database == folder) fs::create_directory(data / "DATABASE.noindex");
        if (c.database == file) test::writeFile(data / "DATABASE.noindex", "");
        // The suffix is added to the string, not joined as a path, so the trailing separator
        // reaches ownsFolder just as written.
        EXPECT_EQ(viewer.ownsFolder(incoming.string() + c.suffix), c.valid) << c.name;
    }
    // A bare name has no data folder in front of it that could tell the family, so the right last
    // part is not enough.
    EXPECT_FALSE(viewer.ownsFolder("INCOMING.noindex"));
    EXPECT_FALSE(viewer.ownsFolder(""));
}

// Wraps the entries in a complete XML property list. They go in unchanged, so a test can pass
// values of the wrong type, and nothing escapes characters such as & or <.
std::string plist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           entries + "</dict>\n</plist>\n";
}

// Always writes a string value; a case that needs another type has to spell out its own XML.
std::string entry(const std::string& key, const std::string& value) {
    return "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
}

// Writes only the folders and the Info.plist. The program it names is not created, so callers that
// want a bundle that can start must add Contents/MacOS/<executable> themselves, and some tests
// leave it out on purpose.
void makeBundle(const fs::path& bundle, const std::string& identifier,
                const std::string& executable) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    test::writeFile(
        bundle / "Contents" / "Info.plist",
        plist(entry("CFBundleExecutable", executable) + entry("CFBundleIdentifier", identifier)));
}

// The connector's own bundle, as its Info.plist template is filled for a Mac, read by the reader
// the connector uses on viewers' bundles: its identifier and the program Launch Services runs. A
// Mac's tools may rewrite it as a binary property list, which the macOS road reads too.
TEST(Bundles, TheConnectorsOwnInfoPlistNamesItsIdentifierAndProgram) {
    test::TempDir root;
    const fs::path bundle = root / "Pralo OsiriX.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    // An empty file is enough here: bundleExecutable gives a path only if the named program
    // exists, but this test never runs it.
    test::writeFile(bundle / "Contents" / "MacOS" / "Pralo OsiriX", "");
    fs::copy_file(PRALO_FILLED_INFO_PLIST, bundle / "Contents" / "Info.plist");
    EXPECT_EQ(bundleIdentifier(bundle), "com.pralo.connector");
    EXPECT_EQ(bundleExecutable(bundle), bundle / "Contents" / "MacOS" / "Pralo OsiriX");

    if (platformRoad() != Road::macos) return;
    // The first `with` block closes the file before the second opens it for writing, which empties
    // it, so the list is fully in memory by then. With -c, sys.argv[1] is the first argument after
    // the script text.
    const std::string binary = R"(
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    p = plistlib.load(f)
with open(sys.argv[1], "wb") as f:
    plistlib.dump(p, f, fmt=plistlib.FMT_BINARY)
)";
    ASSERT_EQ(test::runProgram({"/usr/bin/python3", "-c", binary,
                                (bundle / "Contents" / "Info.plist").string()}),
              0);
    // Proves that the file really became binary. Otherwise the two checks below could pass by
    // reading the XML form again.
    ASSERT_EQ(test::readFile(bundle / "Contents" / "Info.plist").substr(0, 8), "bplist00");
    EXPECT_EQ(bundleIdentifier(bundle), "com.pralo.connector");
    EXPECT_EQ(bundleExecutable(bundle), bundle / "Contents" / "MacOS" / "Pralo OsiriX");
}

TEST(Bundles, ReadTheirIdentifierAndAPlainProgramName) {
    test::TempDir root;
    const fs::path bundle = root / "Viewer.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    test::writeFile(bundle / "Contents" / "MacOS" / "Viewer", "");
    // Target of the "escapes outside" row: from Viewer.app/Contents/MacOS, three steps up lead to
    // the root, so ../../../outside names this existing file. The row must therefore fail because
    // of the name, not because nothing is there.
    test::writeFile(root / "outside", "");

    const struct {
        std::string name;
        std::string entries;
        // An absent, an empty and a non-string identifier all have to come back as nullopt, so
        // callers have one case to handle.
        std::optional<std::string> identifier;
        bool program;
    } cases[] = {
        {"plain", entry("CFBundleExecutable", "Viewer") + entry("CFBundleIdentifier", "org.v"),
         "org.v", true},
        {"key order", entry("CFBundleIdentifier", "org.v") + entry("CFBundleExecutable", "Viewer"),
         "org.v", true},
        {"escapes outside", entry("CFBundleExecutable", "../../../outside"), std::nullopt, false},
        {"names a folder part", entry("CFBundleExecutable", "sub/Viewer"), std::nullopt, false},
        {"dot dot", entry("CFBundleExecutable", ".."), std::nullopt, false},
        {"empty", entry("CFBundleExecutable", "") + entry("CFBundleIdentifier", ""), std::nullopt,
         false},
        {"missing program", entry("CFBundleExecutable", "Other"), std::nullopt, false},
        {"not a string",
         "\t<key>CFBundleIdentifier</key>\n\t<integer>1</integer>\n"
         "\t<key>CFBundleExecutable</key>\n\t<array/>\n",
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        // The same Info.plist is overwritten for each row, so a reader that remembered an earlier
        // answer for this bundle would fail here.
        test::writeFile(bundle / "Contents" / "Info.plist", plist(c.entries));
        EXPECT_EQ(bundleIdentifier(bundle), c.identifier) << c.name;
        EXPECT_EQ(bundleExecutable(bundle).has_value(), c.program) << c.name;
    }
    // Cut off in the middle of an element: unreadable XML must give no identifier and a failed
    // launch, even though the program file still exists.
    test::writeFile(bundle / "Contents" / "Info.plist", "<plist><dict><key>");
    EXPECT_EQ(bundleIdentifier(bundle), std::nullopt);
    EXPECT_FALSE(launchBundle(bundle));
    EXPECT_EQ(bundleIdentifier(root / "Missing.app"), std::nullopt);
}

// A viewer bundle that is "running": a copy of sleep inside its Contents/MacOS, started here.
class RunningBundle {
  public:
    // Leaves a live process whose executable lies inside the bundle. A failed spawn does not throw
    // but is kept as pid -1, so tests must check started() before they rely on the viewer running.
    RunningBundle(const fs::path& bundle, const std::string& identifier) {
        makeBundle(bundle, identifier, "Viewer");
        const fs::path program = bundle / "Contents" / "MacOS" / "Viewer";
        fs::copy_file(fs::canonical("/bin/sleep"), program);
        fs::permissions(program, fs::perms::owner_all);
        const std::string path = program.string();
        // posix_spawn wants char* but does not change the strings, hence the casts. `path` is a
        // named variable because argv points into its buffer until the call returns. The 60
        // seconds limit how long the process lives if the destructor never runs.
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~RunningBundle() {
        // The guard matters: kill with -1 would signal every process this user may signal, and
        // with 0 the whole process group of the test. The waitpid after the kill reaps the child,
        // so no zombie stays behind in the process table.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would hold the same pid and kill it a second time, when the system may already have
    // given that number to another process.
    RunningBundle(const RunningBundle&) = delete;
    RunningBundle& operator=(const RunningBundle&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// A viewer bundle whose program is a script that records how it was started in `marker`.
void makeLaunchableBundle(const fs::path& bundle, const std::string& identifier,
                          const fs::path& marker, int watchedFd) {
    makeBundle(bundle, identifier, "Viewer");
    const fs::path program = bundle / "Contents" / "MacOS" / "Viewer";
    // The process name in stat may contain spaces, so the script cuts everything up to the last ")
    // " first. What remains starts with the state, which makes $2 the parent and $4 the session.
    // The line is written to a .tmp file and then renamed, so once the marker exists it is
    // complete and a reader never sees half of it.
    test::writeFile(program,
                    "#!/bin/sh\n"
                    "s=$(cat /proc/$$/stat); s=${s##*) }; set -- $s\n"
                    "inherited=no; [ -e /proc/$$/fd/" +
                        std::to_string(watchedFd) +
                        " ] && inherited=yes\n"
                        "printf '%s %s %s %s %s\\n' $$ \"$2\" \"$4\" $inherited "
                        "\"$(pwd)\" > '" +
                        marker.string() + ".tmp'\n" + "mv '" + marker.string() + ".tmp' '" +
                        marker.string() +
                        "'\n"
                        "sleep 0.3\n");
    fs::permissions(program, fs::perms::owner_all);
}

// Needed because the launched script runs on its own and may not have written its marker when
// ensureRunning returns. The 20 seconds are an upper limit for slow machines.
bool waitForFile(const fs::path& file) {
    return test::eventually([&] { return fs::exists(file); }, std::chrono::seconds(20));
}

// Each test names its bundles after its own folder, so tests running at the same time never
// see each other's viewers as running.
class EnsureViewerRunning : public ::testing::Test {
  protected:
    using Outcome = ViewerStart::Outcome;

    std::string id(const std::string& family) const {
        return "org.pralo.test." + family + "." + root_.path().filename().string();
    }
    fs::path app(const std::string& name) const { return root_ / "Applications" / name; }
    // Only builds the path. These tests never create the folder, so the viewer family has to
    // follow from the name alone.
    fs::path incoming(const std::string& data) const {
        return root_ / "Users" / data / "INCOMING.noindex";
    }
    const fs::path& root() const { return root_.path(); }
    // The family's viewer, its bundles looked up under `applications`.
    static ViewerStart ensureRunning(const fs::path& folder, const fs::path& applications) {
        // The tests pass root() while their bundles lie in root()/Applications, so the search goes
        // into the Applications folder below the given one.
        return OsirixViewer({applications}).ensureRunning(folder);
    }

    test::TempDir root_;
};

TEST_F(EnsureViewerRunning, LeavesARunningHorosAlone) {
    makeLaunchableBundle(app("Horos.app"), id("horos"), root() / "marker", 0);
    // Runs from another folder than the installed bundle but with the same identifier, so it can
    // only be matched by identifier, not by path. The result still names the installed bundle.
    RunningBundle horos(root() / "elsewhere" / "Horos.app", id("horos"));
    ASSERT_TRUE(horos.started());
    EXPECT_EQ(runningBundleIdentifiers().count(id("horos")), 1u);
    EXPECT_EQ(ensureRunning(incoming("Horos Data"), root()),
              (ViewerStart{Outcome::alreadyRunning, app("Horos.app"), {}}));
}

TEST_F(EnsureViewerRunning, StartsHorosDetachedWhenOnlyOsirixRuns) {
    // A descriptor this process holds open; the viewer must not inherit it.
    const int open = ::open(root().c_str(), O_RDONLY);
    ASSERT_GE(open, 0);
    // F_DUPFD gives the lowest free number from 200 up and leaves close-on-exec off, so the
    // descriptor would reach the viewer unless the launch shuts it out. The high number keeps it
    // clear of descriptors the shell opens for itself.
    const int watched = ::fcntl(open, F_DUPFD, 200);
    ::close(open);
    ASSERT_GE(watched, 200);

    const fs::path marker = root() / "horos-started";
    makeLaunchableBundle(app("Horos.app"), id("horos"), marker, watched);
    // Has no program, as it is only there to be passed over: neither the installed nor the running
    // OsiriX may count for a Horos folder.
    makeBundle(app("OsiriX.app"), id("osirix"), "Viewer");
    RunningBundle osirix(root() / "elsewhere" / "OsiriX.app", id("osirix"));
    ASSERT_TRUE(osirix.started());

    EXPECT_EQ(ensureRunning(incoming("Horos Data"), root()),
              (ViewerStart{Outcome::started, app("Horos.app"), {}}));
    ::close(watched);
    ASSERT_TRUE(waitForFile(marker));

    std::istringstream started(test::readFile(marker));
    pid_t pid = 0, parent = 0, session = 0;
    std::string inherited, folder;
    // The order is that of the script's printf. The script's own pid is read only to get to the
    // fields after it.
    started >> pid >> parent >> session >> inherited >> folder;
    EXPECT_NE(parent, ::getpid());    // adopted by the system, never our zombie
    EXPECT_NE(session, ::getsid(0));  // a session of its own
    EXPECT_EQ(inherited, "no");       // no descriptor of ours
    EXPECT_EQ(folder, "/");
}

TEST_F(EnsureViewerRunning, PrefersOsirixLiteOverOsirixWhenNeitherRuns) {
    // Each script has its own marker, so the files show which of the two bundles was really
    // started, whatever the returned value says.
    makeLaunchableBundle(app("OsiriX Lite.app"), id("lite"), root() / "lite-started", 0);
    makeLaunchableBundle(app("OsiriX.app"), id("osirix"), root() / "osirix-started", 0);
    // Horos running does not count for an OsiriX folder.
    RunningBundle horos(root() / "elsewhere" / "Horos.app", id("horos"));

    EXPECT_EQ(ensureRunning(incoming("OsiriX Data"), root()),
              (ViewerStart{Outcome::started, app("OsiriX Lite.app"), {}}));
    EXPECT_TRUE(waitForFile(root() / "lite-started"));
    // Checked after the wait, because right after the call neither script might have got as far as
    // its marker.
    EXPECT_FALSE(fs::exists(root() / "osirix-started"));
}

TEST_F(EnsureViewerRunning, DoesNothingWithoutAnInstalledViewer) {
    makeBundle(app("Horos.app"), id("horos"), "Viewer");  // the other family only
    EXPECT_EQ(ensureRunning(incoming("OsiriX Data"), root()),
              (ViewerStart{Outcome::noneInstalled,
                           {},
                           "none of OsiriX MD.app, OsiriX Lite.app, OsiriX.app in " +
                               (root() / "Applications").string()}));
    // Only the outcome is compared, as neither the data folder's name nor the search folder fits a
    // viewer here.
    EXPECT_EQ(ensureRunning(incoming("Other"), root() / "nowhere").outcome, Outcome::noneInstalled);
}

// A launch that goes wrong says so, and why: nothing claims a viewer was started. Linux tells the
// step that failed; on a Mac, Launch Services tells only that it started nothing.
TEST_F(EnsureViewerRunning, ALaunchThatFailsSaysWhy) {
    const bool mac = platformRoad() == Road::macos;
    const std::string notStarted = "Launch Services found no application to start there (-10814)";
    const struct {
        const char* name;
        std::string program;  // the script's text; empty: the Info.plist names a missing one
        fs::perms mode;
        // Without execute permission the system refuses the script itself. In the last row the
        // script exists and may be run, so "No such file or directory" is about the interpreter
        // named in its first line.
        std::string why;
    } cases[] = {
        {"no program", "", fs::perms::owner_all,
         "its Info.plist names no program in Contents/MacOS"},
        {"a program that may not be run", "#!/bin/sh\nexit 0\n",
         fs::perms::owner_read | fs::perms::owner_write,
         mac ? notStarted : "its program cannot be run: Permission denied"},
        {"a program whose interpreter is missing", "#!/nonexistent/sh\nexit 0\n",
         fs::perms::owner_all,
         mac ? notStarted : "its program cannot be run: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the bundle of the row before, since makeBundle replaces the Info.plist but would
        // leave an old program in place. On the first pass there is nothing to remove, which is
        // not an error.
        fs::remove_all(root() / "Applications");
        makeBundle(app("Horos.app"), id("horos"), "Viewer");
        const fs::path program = app("Horos.app") / "Contents" / "MacOS" / "Viewer";
        // With empty text no file is written and `mode` goes unused, so the Info.plist names a
        // program that does not exist.
        if (!c.program.empty()) {
            test::writeFile(program, c.program);
            fs::permissions(program, c.mode);
        }
        EXPECT_EQ(ensureRunning(incoming("Horos Data"), root()),
                  (ViewerStart{Outcome::launchFailed, app("Horos.app"), c.why}));
    }
}

}  // namespace
}  // namespace pralo
