#include "transfer/Staging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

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

// What a cut download kept for a later run stays only beside a record that binds it to the
// transfer now starting; the next run of any other transfer takes it away, and so does this
// one when the pair is not whole or not to be believed.
TEST(Staging, PartialFilesStayOnlyForTheirOwnTransfer) {
    TempDir dir;
    const auto incoming = incomingIn(dir);
    const auto staging = dir.path() / "Horos Data" / ".pralo-connector-staging";
    prepareStaging(incoming);
    const std::string ours = urlKey("http://127.0.0.1:8080/api/osirix-connector/a/manifest");
    const std::string theirs = urlKey("http://127.0.0.1:8080/api/osirix-connector/b/manifest");
    const auto record = [&](const std::string& key, const std::string& id) {
        return encodePartialRecord({key, id, 1000, std::string(32, 'a'), "application/dicom"});
    };
    struct Pair {
        const char* name;
        std::string id;
        std::optional<std::string> record;  // none: no record
        bool file = true;
        bool stays = false;
    };
    const Pair pairs[] = {
        {"this transfer's", "00000000-0000-0000-0000-000000000001",
         record(ours, "00000000-0000-0000-0000-000000000001"), true, true},
        {"another transfer's", "00000000-0000-0000-0000-000000000002",
         record(theirs, "00000000-0000-0000-0000-000000000002")},
        {"a record of another instance", "00000000-0000-0000-0000-000000000003",
         record(ours, "00000000-0000-0000-0000-000000000009")},
        {"a file without its record", "00000000-0000-0000-0000-000000000004", std::nullopt},
        {"a record without its file", "00000000-0000-0000-0000-000000000005",
         record(ours, "00000000-0000-0000-0000-000000000005"), false},
        {"a record cut short", "00000000-0000-0000-0000-000000000006",
         record(ours, "00000000-0000-0000-0000-000000000006").substr(0, 80)},
    };
    for (const Pair& pair : pairs) {
        if (pair.file) writeFile(staging / partialFileName(pair.id), "first bytes");
        if (pair.record) writeFile(staging / partialRecordName(pair.id), *pair.record);
    }
    // A record's write cut short by a kill.
    writeFile(staging / ("." + partialRecordName(pairs[0].id) + ".0123"), "pralo-partial 1\n");

    const DeliveryFolders folders = prepareStaging(incoming, ours);
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        EXPECT_EQ(std::filesystem::exists(staging / partialFileName(pair.id)), pair.stays);
        EXPECT_EQ(std::filesystem::exists(staging / partialRecordName(pair.id)), pair.stays);
        EXPECT_EQ(folders.kept.contains(pair.id), pair.stays);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(staging), {}), 2);
    ASSERT_TRUE(keptPartial(folders.staging, ours, pairs[0].id));
    EXPECT_FALSE(keptPartial(folders.staging, theirs, pairs[0].id));

    // A transfer over, or any other, keeps none.
    prepareStaging(incoming, theirs);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(staging), {}), 0);
}

// The record reads back only as written: six lines, each field in its one spelling.
TEST(Staging, APartialRecordIsReadOnlyAsWritten) {
    const PartialRecord written{std::string(64, 'f'), "0123456789abcdef0123", 123456789,
                                std::string(32, '0'), "application/dicom; x=y"};
    const std::string text = encodePartialRecord(written);
    const auto read = decodePartialRecord(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->transferKey, written.transferKey);
    EXPECT_EQ(read->id, written.id);
    EXPECT_EQ(read->total, written.total);
    EXPECT_EQ(read->digest, written.digest);
    EXPECT_EQ(read->type, written.type);
    const auto with = [&](std::size_t line, const std::string& value) {
        PartialRecord changed = written;
        std::string* fields[] = {&changed.transferKey, &changed.id, nullptr, &changed.digest,
                                 &changed.type};
        if (line == 2) {
            std::string record = encodePartialRecord(changed);
            const auto at = record.find("123456789");
            return record.replace(at, 9, value);
        }
        *fields[line] = value;
        return encodePartialRecord(changed);
    };
    const std::string bad[] = {
        text.substr(0, text.size() - 1),  // the last line unended
        text + "more\n",
        "pralo-partial 2" + text.substr(15),
        with(0, std::string(63, 'f')),
        with(0, std::string(64, 'F')),
        with(1, "../../etc"),
        with(2, "0123"),
        with(2, "12x"),
        with(2, ""),
        with(3, std::string(32, 'A')),
        with(4, ""),
        with(4, "application/dicom\r"),
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodePartialRecord(text));
    }
}

}  // namespace
}  // namespace pralo
