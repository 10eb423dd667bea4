/*
 * Checks atomic file replacement and the permission rules for folders against a real file system,
 * inside a TempDir. Most tests first clear the umask, then arrange a file or folder with a known
 * mode, make one call, and compare the result, the error and the mode left behind. Two tests run a
 * second thread beside the writer, one to catch partly written content and one to catch modes that
 * are too wide. Cases that need a folder of another user run only as root.
 */
#include "platform/Folder.hpp"
#include "platform/PrivateFolder.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "support/TempDir.hpp"

namespace pralo {
namespace {

using test::modeOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Runs a test body with a permissive umask, so the modes checked are the code's own choice.
class OpenUmask {
  public:
    // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
    // whole process, so it also applies to other threads while this object lives.
    OpenUmask() : old_(umask(0)) {}
    ~OpenUmask() { umask(old_); }

  private:
    mode_t old_;
};

// Lists one level only. Names that begin with a dot are included, so a hidden temporary would show
// up too.
std::set<std::string> entries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

TEST(WriteFileAtomically, ReplacesTheTargetWithAnOwnerOnlyFile) {
    OpenUmask open;
    TempDir dir;
    const auto target = dir / "status.json";
    // An overwrite in place without truncation would leave the tail of this longer text behind.
    writeFile(target, "old content that is longer than the new one");
    chmod(target.c_str(), 0644);

    EXPECT_TRUE(writeFileAtomically(target, "{\"new\":true}"));
    EXPECT_EQ(readFile(target), "{\"new\":true}");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"status.json"});  // no temporary left

    // Empty content is a valid write: the file must exist with no bytes, not be skipped.
    EXPECT_TRUE(writeFileAtomically(dir / "fresh.json", "", /*durable=*/true));
    EXPECT_EQ(readFile(dir / "fresh.json"), "");
    EXPECT_EQ(modeOf(dir / "fresh.json"), 0600u);
}

TEST(WriteFileAtomically, FailureLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    EXPECT_EQ(writeFileAtomically(dir / "missing" / "x.json", "data").error(),
              std::error_code(ENOENT, std::generic_category()));

    const auto target = dir / "journal";
    std::filesystem::create_directory(target);  // a folder cannot be replaced by a file
    writeFile(target / "inside", "kept");
    EXPECT_FALSE(writeFileAtomically(target, "data"));
    EXPECT_EQ(readFile(target / "inside"), "kept");
    // The parent folder is writable, so a temporary could have been made before the failure. None
    // may remain.
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"journal"});
}

TEST(WriteFileAtomically, ReadersSeeTheOldOrTheNewContentNeverAPart) {
    TempDir dir;
    const auto target = dir / "transfer.json";
    // The two contents differ in both letter and length, so a cut, empty or mixed read equals
    // neither.
    const std::string small(64 * 1024, 'a');
    const std::string large(1024 * 1024, 'b');
    // Written before the reader starts, so the reader never meets a missing file.
    ASSERT_TRUE(writeFileAtomically(target, small));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const std::string seen = readFile(target);
            if (seen != small && seen != large) ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(writeFileAtomically(target, i % 2 ? small : large));
    done = true;
    reader.join();
    // Without at least one read, a count of zero torn reads would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

TEST(WriteFileAtomically, NoFileInTheFolderIsEverReadableByOthers) {
    OpenUmask open;
    TempDir dir;
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // The watch must be in place before the first write. IN_CREATE reports names as they are
    // created, not those that arrive by a rename.
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);

    std::atomic<bool> done{false};
    std::atomic<int> checked{0};
    std::atomic<int> wide{0};
    std::thread watcher([&] {
        // The buffer is read as inotify_event records, so it needs their alignment.
        alignas(inotify_event) char buffer[4096];
        while (!done) {
            pollfd p{watch, POLLIN, 0};
            // The 10 ms limit lets the loop notice done when no more events come.
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = read(watch, buffer, sizeof buffer);
            // One read can return several events. Each is a fixed header followed by len bytes of
            // name, so the step to the next one is the sum of both.
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                struct stat info {};
                // The file may already have been renamed or replaced by now. A failed lstat is
                // then passed over and not counted as wide.
                if (event->len > 0 && lstat((dir.path() / event->name).c_str(), &info) == 0) {
                    ++checked;
                    // 077 picks out the bits of group and others: 0644 leaves 044 and counts as
                    // wide, 0600 leaves 0.
                    if ((info.st_mode & 077) != 0) ++wide;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    });
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(writeFileAtomically(dir / "transfer.json", "token"));
    done = true;
    watcher.join();
    // Closed only after the join, since the watcher polls this descriptor until it ends.
    close(watch);
    EXPECT_EQ(wide.load(), 0);
    EXPECT_EQ(modeOf(dir / "transfer.json"), 0600u);
}

TEST(CreatePrivateFolders, MakesMissingFoldersOwnerOnlyAndKeepsExistingOnes) {
    OpenUmask open;
    TempDir dir;
    std::filesystem::create_directory(dir / "Library");
    // An existing parent with a wider mode, to show that only the folders created by the call get
    // 0700.
    chmod((dir / "Library").c_str(), 0755);
    const auto support = dir.path() / "Library" / "Application Support" / "Pralo OsiriX";

    EXPECT_TRUE(createPrivateFolders(support));
    EXPECT_EQ(modeOf(dir / "Library"), 0755u);
    EXPECT_EQ(modeOf(dir.path() / "Library" / "Application Support"), 0700u);
    EXPECT_EQ(modeOf(support), 0700u);

    chmod(support.c_str(), 0750);
    EXPECT_TRUE(createPrivateFolders(support));  // already there: left alone
    EXPECT_EQ(modeOf(support), 0750u);

    writeFile(dir / "file", "x");
    EXPECT_FALSE(createPrivateFolders(dir / "file"));
    // Neither a file in the folder's place nor a file among its parents may count as success.
    EXPECT_FALSE(createPrivateFolders(dir / "file" / "below"));
}

// The folder whose journal decides what is downloaded again is believed only when it is this
// user's own, a real folder, and closed to others' writes.
TEST(EnsurePrivateFolder, TrustsOnlyAFolderOfThisUsersThatNoOneElseCanWrite) {
    OpenUmask open;
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> arrange;
        // The errno value expected from ensurePrivateFolder.
        int error;  // 0: trusted
        // Compared only for trusted cases, so the refused ones leave it at 0.
        unsigned mode = 0;
    };
    std::vector<Case> cases{
        {"missing, with its parents", [](const auto&) {}, 0, 0700},
        {"owner-only",
         [](const auto& f) {
             // With the umask cleared this creates folders as 0777, so the chmod that follows sets
             // the mode under test.
             std::filesystem::create_directories(f);
             ::chmod(f.c_str(), 0700);
         },
         0, 0700},
        {"readable by others, as an older version may have left it",
         [](const auto& f) {
             std::filesystem::create_directories(f);
             ::chmod(f.c_str(), 0755);
         },
         0, 0755},
        {"writable by the group",
         [](const auto& f) {
             std::filesystem::create_directories(f);
             ::chmod(f.c_str(), 0770);
         },
         EACCES},
        {"writable by anyone",
         [](const auto& f) {
             std::filesystem::create_directories(f);
             ::chmod(f.c_str(), 0777);
         },
         EACCES},
        {"a link to a private folder",
         [&dir](const auto& f) {
             // The target would pass by itself, so the refusal has to come from the link.
             std::filesystem::create_directories(dir / "target");
             ::chmod((dir / "target").c_str(), 0700);
             std::filesystem::create_directories(f.parent_path());
             std::filesystem::create_directory_symlink(dir / "target", f);
         },
         ELOOP},
        {"a file",
         [](const auto& f) {
             std::filesystem::create_directories(f.parent_path());
             writeFile(f, "");
         },
         ENOTDIR},
        {"under a file",
         [](const auto& f) {
             // Stops two levels up, so that the direct parent can be created as a file.
             std::filesystem::create_directories(f.parent_path().parent_path());
             writeFile(f.parent_path(), "");
         },
         ENOTDIR},
    };
    if (::geteuid() == 0)  // only root can give a folder away
        cases.push_back({"another user's",
                         [](const auto& f) {
                             // The mode is the accepted 0700, which leaves the owner as the only
                             // ground for refusal.
                             std::filesystem::create_directories(f);
                             ::chmod(f.c_str(), 0700);
                             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                         },
                         EPERM});
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case its own tree, such as case0/share, so no arrangement meets
        // the remains of another.
        const auto folder = dir / ("case" + std::to_string(n++)) / "share" / "Pralo OsiriX";
        c.arrange(folder);
        const auto trusted = ensurePrivateFolder(folder);
        // The error is read on success as well, where its value must be 0.
        EXPECT_EQ(trusted.error().error.value(), c.error) << trusted.error().why;
        if (c.error == 0) {
            EXPECT_TRUE(trusted);
            EXPECT_EQ(modeOf(folder), c.mode);
        } else {
            EXPECT_FALSE(trusted.error().why.empty());
        }
    }
}

// Owner-only is one rule: neither group nor others have any permission. The channel's folder
// must be so; a folder that only has to be closed to others' writes may still be read.
TEST(OpenOwn, OwnerOnlyMeansNoPermissionForAnyoneElse) {
    OpenUmask open;
    TempDir dir;
    const std::vector<unsigned> modes{0700, 0500, 0750, 0705, 0710, 0701, 0770, 0707, 0755};
    for (const unsigned mode : modes) {
        SCOPED_TRACE(mode);
        // to_string writes decimal, so mode 0700 gets a folder named 448, and the trace shows that
        // number too.
        const auto folder = dir / std::to_string(mode);
        std::filesystem::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        const bool ownerOnly = (mode & 077) == 0;
        const auto closed = Folder::openOwn(folder, Folder::ClosedTo::everything);
        EXPECT_EQ(static_cast<bool>(closed), ownerOnly);
        if (!ownerOnly) {
            EXPECT_EQ(closed.error(), std::errc::permission_denied);
        }
        // By default only the write bits of others matter: 0755 & 022 is 0 and opens, although
        // ClosedTo::everything refuses it, while 0770 & 022 is 020 and is refused.
        EXPECT_EQ(static_cast<bool>(Folder::openOwn(folder)), (mode & 022) == 0);
        // Plain open is expected to succeed for each mode in the list, as its result is used
        // directly to compare what facts reports.
        const auto facts = Folder::open(folder)->facts();
        EXPECT_EQ(facts->ownerOnly, ownerOnly);
    }
}

// The settings' folder: an older version's, open to others, is made owner-only again; what is
// not this user's own folder is left as it is.
TEST(EnsureOwnerOnlyFolder, ClosesThisUsersFolderAndNothingElse) {
    OpenUmask open;
    TempDir dir;
    const auto missing = dir / "made" / "Pralo";
    EXPECT_TRUE(ensureOwnerOnlyFolder(missing));
    EXPECT_EQ(modeOf(missing), 0700u);

    const auto older = dir / "older";
    std::filesystem::create_directory(older);
    ::chmod(older.c_str(), 0755);
    EXPECT_TRUE(ensureOwnerOnlyFolder(older));
    EXPECT_EQ(modeOf(older), 0700u);

    // A link is not followed to what it names.
    const auto target = dir / "target";
    std::filesystem::create_directory(target);
    ::chmod(target.c_str(), 0755);
    std::filesystem::create_directory_symlink(target, dir / "link");
    EXPECT_FALSE(ensureOwnerOnlyFolder(dir / "link"));
    // The target keeps its mode, which shows that the refusal came before any change through the
    // link.
    EXPECT_EQ(modeOf(target), 0755u);

    if (::geteuid() == 0) {  // only root can give a folder away
        const auto theirs = dir / "theirs";
        std::filesystem::create_directory(theirs);
        ::chmod(theirs.c_str(), 0755);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        // Root could change this mode, so the refusal has to rest on who owns the folder and not
        // on a failing chmod.
        EXPECT_EQ(ensureOwnerOnlyFolder(theirs).error(), std::errc::operation_not_permitted);
        EXPECT_EQ(modeOf(theirs), 0755u);
    }
}

}  // namespace
}  // namespace pralo
