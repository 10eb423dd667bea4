#include "transfer/Staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
        return f.code + "/" + f.detail;
    }
}

TEST(Staging, IsAPrivateHiddenSiblingOfTheIncomingFolder) {
    const mode_t old = umask(0);
    TempDir dir;
    const auto incoming = incomingIn(dir);
    const auto staging = prepareStaging(incoming.string() + "/");
    umask(old);
    EXPECT_EQ(staging, dir.path() / "Horos Data" / ".pralo-connector-staging");
    EXPECT_EQ(modeOf(staging), 0700u);

    chmod(staging.c_str(), 0750);  // an existing folder is kept as it is
    EXPECT_EQ(prepareStaging(incoming), staging);
    EXPECT_EQ(modeOf(staging), 0750u);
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

TEST(Staging, NamesPartAndDeliveredFilesWithFreshUuids) {
    const std::filesystem::path staging = "/data/.pralo-connector-staging";
    const auto part = partFilePath(staging);
    EXPECT_EQ(part.parent_path(), staging);
    EXPECT_TRUE(
        valid(part.filename().string(),
              "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.part$"));
    EXPECT_NE(partFilePath(staging), part);

    const auto delivered = deliveredFilePath("/data/INCOMING.noindex/", "0123456789abcdef0123");
    EXPECT_EQ(delivered.parent_path(), "/data/INCOMING.noindex");
    EXPECT_TRUE(valid(delivered.filename().string(),
                      "^pralo-connector-0123456789abcdef0123-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-"
                      "[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.dcm$"));
}

}  // namespace
}  // namespace pralo
