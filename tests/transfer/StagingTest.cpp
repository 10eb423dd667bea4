#include "transfer/Staging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "platform/Road.hpp"
#include "rules/Approval.hpp"
#include "rules/ConnectorError.hpp"
#include "support/MountNamespace.hpp"
#include "support/TempDir.hpp"

namespace pralo {
namespace {

using test::modeOf;
using test::TempDir;
using test::writeFile;

std::filesystem::path incomingIn(const TempDir& dir) {
    const auto incoming = dir.path() / "Horos Data" / "INCOMING.noindex";
    std::filesystem::create_directories(incoming);
    return incoming;
}

std::string failureOf(const std::filesystem::path& incoming) {
    try {
        prepareStaging(incoming);
        return "none";
    } catch (...) {
        const Failure f = describe(std::current_exception());
        return std::string(text(f.code)) + "/" + f.detail;
    }
}

TEST(Staging, IsAPrivateHiddenSiblingOfTheIncomingFolder) {
    const mode_t old = umask(0);
    TempDir dir;
    const auto incoming = incomingIn(dir);
    const auto staging = dir.path() / "Horos Data" / ".pralo-connector-staging";
    EXPECT_TRUE(prepareStaging(incoming.string() + "/").staging);
    umask(old);
    EXPECT_EQ(modeOf(staging), 0700u);

    chmod(staging.c_str(), 0750);  // an existing private folder is kept as it is
    EXPECT_EQ(failureOf(incoming), "none");
    EXPECT_EQ(modeOf(staging), 0750u);
}

// A folder another account can write in lets it swap the files being proven: refused, and left
// exactly as it was found.
TEST(Staging, RefusesAStagingFolderOthersCouldWriteIn) {
    struct Case {
        const char* name;
        std::function<bool(const std::filesystem::path& staging)> arrange;  // false: skip
    };
    const Case cases[] = {
        {"owned by another account",
         [](const auto& staging) { return ::chown(staging.c_str(), 4242, 4242) == 0; }},
        {"its group may write",
         [](const auto& staging) { return chmod(staging.c_str(), 0770) == 0; }},
        {"others may write", [](const auto& staging) { return chmod(staging.c_str(), 0703) == 0; }},
        {"a link to a private folder",
         [](const auto& staging) {
             const auto target = staging.parent_path().parent_path() / "elsewhere";
             std::filesystem::create_directory(target);
             chmod(target.c_str(), 0700);
             std::filesystem::create_directory_symlink(target, staging);
             return true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto incoming = incomingIn(dir);
        const auto staging = dir.path() / "Horos Data" / ".pralo-connector-staging";
        if (std::string(c.name) != "a link to a private folder") {
            std::filesystem::create_directory(staging);
            chmod(staging.c_str(), 0700);
        }
        if (!c.arrange(staging)) {
            std::cout << "skipped (needs root): " << c.name << "\n";
            continue;
        }
        struct stat before {};
        ASSERT_EQ(lstat(staging.c_str(), &before), 0);
        EXPECT_EQ(failureOf(incoming), "folder/");
        struct stat after {};
        ASSERT_EQ(lstat(staging.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
}

// Once opened, the folders are held: a staging folder renamed away and replaced by a link to a
// folder of someone else's cannot redirect what the run writes or moves.
TEST(Staging, HoldsTheFoldersItChecked) {
    TempDir dir;
    const auto incoming = incomingIn(dir);
    const DeliveryFolders folders = prepareStaging(incoming);
    const auto data = dir.path() / "Horos Data";
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::rename(data / ".pralo-connector-staging", data / "moved away");
    std::filesystem::create_directory_symlink(elsewhere, data / ".pralo-connector-staging");

    const int fd = ::openat(folders.staging.fd(), "x.part", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(folders.staging.moveWithoutReplacing("x.part", folders.incoming, "x.dcm"));
    EXPECT_TRUE(std::filesystem::exists(incoming / "x.dcm"));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(std::filesystem::is_empty(data / "moved away"));
    // A delivered file is never replaced: a second rename to its name fails and leaves both.
    writeFile(data / "moved away" / "y.part", "newer bytes");
    EXPECT_EQ(folders.staging.moveWithoutReplacing("y.part", folders.incoming, "x.dcm").error(),
              std::make_error_code(std::errc::file_exists));
    EXPECT_EQ(test::readFile(incoming / "x.dcm"), "");
    EXPECT_EQ(test::readFile(data / "moved away" / "y.part"), "newer bytes");
}

// An unnamed file is nobody's to open or swap until it is linked into the incoming folder, and
// the link never replaces a file already there; one dropped unlinked leaves nothing. A Mac has
// no such files: its runs prove named part files.
TEST(Staging, UnnamedFilesAreLinkedInOnceAndNeverOverAnother) {
    TempDir dir;
    const auto incoming = incomingIn(dir);
    const DeliveryFolders folders = prepareStaging(incoming);
    const auto staging = dir.path() / "Horos Data" / ".pralo-connector-staging";
    if (platformRoad() == Road::macos) {
        EXPECT_FALSE(folders.unnamed);
        EXPECT_EQ(folders.staging.createUnnamedFile().error(),
                  std::make_error_code(std::errc::operation_not_supported));
        EXPECT_TRUE(std::filesystem::is_empty(staging));
        return;
    }
    ASSERT_TRUE(folders.unnamed) << "this Linux machine's temporary folder has unnamed files";

    {
        const auto dropped = folders.staging.createUnnamedFile();
        ASSERT_TRUE(dropped);
        ASSERT_EQ(::write(dropped->fd(), "lost", 4), 4);
    }
    const auto file = folders.staging.createUnnamedFile();
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), "proven", 6), 6);
    EXPECT_TRUE(std::filesystem::is_empty(staging));

    writeFile(incoming / "taken.dcm", "older bytes");
    EXPECT_EQ(folders.incoming.link(*file, "taken.dcm").error(),
              std::make_error_code(std::errc::file_exists));
    EXPECT_EQ(test::readFile(incoming / "taken.dcm"), "older bytes");
    EXPECT_TRUE(folders.incoming.link(*file, "x.dcm"));
    EXPECT_EQ(test::readFile(incoming / "x.dcm"), "proven");
    EXPECT_EQ(modeOf(incoming / "x.dcm"), 0600u);
    EXPECT_TRUE(std::filesystem::is_empty(staging));
}

TEST(Staging, RefusesWhatIsNotARealDirectory) {
    TempDir dir;
    const auto incoming = incomingIn(dir);

    // The chosen folder a symbolic link to a real incoming folder.
    const auto linkData = dir.path() / "Linked Data";
    std::filesystem::create_directory(linkData);
    std::filesystem::create_directory_symlink(incoming, linkData / "INCOMING.noindex");
    EXPECT_EQ(failureOf(linkData / "INCOMING.noindex"), "folder/");

    // The staging folder a symbolic link.
    const auto otherData = dir.path() / "Other Data";
    std::filesystem::create_directories(otherData / "INCOMING.noindex");
    std::filesystem::create_directory_symlink(dir.path(), otherData / ".pralo-connector-staging");
    EXPECT_EQ(failureOf(otherData / "INCOMING.noindex"), "folder/");

    // The chosen folder missing, or a plain file.
    EXPECT_EQ(failureOf(dir.path() / "Horos Data" / "missing"), "folder/");
    writeFile(dir.path() / "Horos Data" / "file", "x");
    EXPECT_EQ(failureOf(dir.path() / "Horos Data" / "file"), "folder/");

    // The staging folder cannot be made: a platform failure carrying errno.
    const auto blocked = dir.path() / "Blocked Data";
    std::filesystem::create_directories(blocked / "INCOMING.noindex");
    writeFile(blocked / ".pralo-connector-staging", "a file in the way");
    EXPECT_EQ(failureOf(blocked / "INCOMING.noindex"),
              "download/native-" + std::to_string(ENOTDIR));
}

TEST(Staging, RefusesAnIncomingFolderOnAnotherDevice) {
    // A volume mounted at INCOMING.noindex: a move from the staging folder would be a copy.
    TempDir dir;
    const auto incoming = incomingIn(dir);
    const auto result = test::inMountNamespace([&] {
        if (!test::mountTmpfs(incoming, 1 << 20)) return 3;
        return failureOf(incoming) == "folder/" ? 0 : 1;
    });
    if (!result) GTEST_SKIP() << "this machine allows no private mount namespace";
    EXPECT_EQ(*result, 0);
}

// A file system that ignores modes (bindfs --chmod-ignore stands in for a FAT or network share
// mounted 0777) cannot hold a private staging folder: the first transfer is refused as every
// later one is, rather than passing once on a mode that was assumed and never there.
TEST(Staging, AFileSystemThatIgnoresModesIsRefusedFromTheFirstTime) {
    if (std::system("command -v bindfs >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "bindfs is not installed (scripts/bootstrap installs it)";
    TempDir dir;
    const auto real = dir.path() / "real";
    const auto shown = dir.path() / "Horos Data";
    std::filesystem::create_directories(real / "INCOMING.noindex");
    std::filesystem::create_directories(shown);
    const auto result = test::inMountNamespace([&] {
        const std::string mount = "bindfs --chmod-ignore --perms=a+rwX '" + real.string() + "' '" +
                                  shown.string() + "' 2>/dev/null";
        if (std::system(mount.c_str()) != 0) return 77;
        const auto incoming = shown / "INCOMING.noindex";
        const std::string first = failureOf(incoming);
        const std::string second = failureOf(incoming);
        (void)std::system(("umount '" + shown.string() + "' 2>/dev/null").c_str());
        return first == "folder/" && second == "folder/" ? 0 : 1;
    });
    if (!result || *result == 77) GTEST_SKIP() << "no FUSE mount in a private namespace here";
    EXPECT_EQ(*result, 0);
}

TEST(Staging, NamesPartAndDeliveredFilesWithFreshUuids) {
    const auto part = partFileName();
    EXPECT_TRUE(valid(
        part, "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.part$"));
    EXPECT_NE(partFileName(), part);

    EXPECT_TRUE(valid(deliveredFileName("0123456789abcdef0123"),
                      "^pralo-connector-0123456789abcdef0123-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-"
                      "[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.dcm$"));
}

// A run killed while it proved named part files leaves them; the next run takes away those and
// nothing else.
TEST(Staging, TheNextRunRemovesThePartFilesAnInterruptedOneLeft) {
    TempDir dir;
    const auto incoming = incomingIn(dir);
    const auto staging = dir.path() / "Horos Data" / ".pralo-connector-staging";
    prepareStaging(incoming);
    const std::string left[] = {partFileName(), partFileName()};
    for (const auto& name : left) writeFile(staging / name, "half a file");
    const std::string kept[] = {"notes.txt", "0123.part", partFileName() + ".dcm"};
    for (const auto& name : kept) writeFile(staging / name, "not ours to judge");
    std::filesystem::create_directory(staging / partFileName());  // a folder is never removed

    prepareStaging(incoming);
    for (const auto& name : left) EXPECT_FALSE(std::filesystem::exists(staging / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(staging / name)) << name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(staging), {}), 4);
}

}  // namespace
}  // namespace pralo
