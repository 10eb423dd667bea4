// The watcher every end-to-end test relies on to prove that nothing unproven reaches the viewer:
// it must take a file renamed or linked in whole and refuse one written in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/Folder.hpp"
#include "platform/Road.hpp"
#include "support/IncomingWatcher.hpp"
#include "support/TempDir.hpp"

namespace pralo::test {
namespace {

// The rename and link cases must come back without violations, so the bytes, the id and the name's
// form stay the same in each case and only the way the file arrives differs.
const std::string id = "0123456789abcdef0123";
const std::string uuid = "01234567-89AB-4CDE-8F01-23456789ABCD";
// The suffix takes the place of the uuid's last character, so one character keeps it at 36: "1"
// ends the name in "-23456789ABC1.dcm". Each delivery needs its own suffix, because earlier files
// stay in the folder and O_EXCL refuses a name already there.
std::string nameOf(const std::string& suffix) {
    return "pralo-connector-" + id + "-" + uuid.substr(0, 35) + suffix + ".dcm";
}

TEST(IncomingWatcher, TakesFilesRenamedOrLinkedInAndRefusesOnesWrittenInPlace) {
    TempDir dir;
    const auto incoming = dir.path() / "INCOMING.noindex";
    const auto staging = dir.path() / "staging";
    std::filesystem::create_directories(incoming);
    std::filesystem::create_directories(staging);
    const auto original = dir.path() / "original";
    writeFile(original, "the instance's bytes");
    const auto into = Folder::open(incoming);
    const auto from = Folder::open(staging);
    ASSERT_TRUE(into && from);

    // Each delivery gets a fresh watcher, built before the file arrives so that it sees the whole
    // arrival. A failed ASSERT inside a delivery leaves only that lambda: the watcher is still
    // stopped and the test goes on.
    const auto outcome = [&](const std::function<void()>& deliver) {
        IncomingWatcher watcher(incoming, {{id, original}}, {});
        deliver();
        return watcher.stop();
    };
    const auto renamed = outcome([&] {
        writeFile(staging / "a.part", "the instance's bytes");
        ::chmod((staging / "a.part").c_str(), 0600);
        ASSERT_TRUE(from->moveWithoutReplacing("a.part", *into, nameOf("1")));
    });
    EXPECT_TRUE(renamed.empty()) << ::testing::PrintToString(renamed);

    if (platformRoad() == Road::linux) {  // the only platform with unnamed files to link
        const auto linked = outcome([&] {
            const auto file = from->createUnnamedFile();
            ASSERT_TRUE(file);
            // 20 is the text's length without its terminating null, so the file matches the
            // original byte for byte.
            ASSERT_EQ(::write(file->fd(), "the instance's bytes", 20), 20);
            ASSERT_TRUE(into->link(*file, nameOf("2")));
        });
        EXPECT_TRUE(linked.empty()) << ::testing::PrintToString(linked);
    }

    // The finished file is whole and equal to the original, so a check of its final content alone
    // would let it pass.
    const auto inPlace = outcome([&] {
        const int fd = ::open((incoming / nameOf("3")).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "the instance's bytes", 20), 20);
        ::close(fd);
    });
    EXPECT_FALSE(inPlace.empty()) << "a file written in place passed";
}

}  // namespace
}  // namespace pralo::test
