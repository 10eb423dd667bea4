#include "platform/SupportLog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <vector>

#include "support/TempDir.hpp"

namespace pralo {
namespace {

using test::modeOf;
using test::readFile;
using test::TempDir;

class SupportLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0700);
        oldMask = ::umask(0);  // the files' modes are the log's own choice
        std::string error;
        ASSERT_TRUE(supportLog::open(dir.path(), error)) << error;
    }
    void TearDown() override {
        supportLog::close();
        ::umask(oldMask);
    }

    // The log's lines without their time stamps, once everything waiting is written.
    std::vector<std::string> lines(const char* file = "connector.log") {
        supportLog::close();
        std::vector<std::string> found;
        std::istringstream text(readFile(dir / file));
        for (std::string line; std::getline(text, line);) found.push_back(line.substr(31));
        return found;
    }

    TempDir dir;
    mode_t oldMask = 0;
};

TEST_F(SupportLogTest, EachLineIsOneOwnerOnlyLineWithItsLevel) {
    supportLog::info("start: pralo-connector");
    supportLog::warn("a line\nthat tries to be two\x1b[2J");
    EXPECT_EQ(supportLog::file(), dir / "connector.log");
    EXPECT_EQ(lines(), (std::vector<std::string>{"info    start: pralo-connector",
                                                 "warning a line?that tries to be two?[2J"}));
    EXPECT_EQ(modeOf(dir / "connector.log"), 0600u);

    // Closed, it drops lines; opened again, it goes on in the same file.
    supportLog::info("dropped");
    std::string error;
    ASSERT_TRUE(supportLog::open(dir.path(), error)) << error;
    supportLog::info("again");
    EXPECT_EQ(lines().back(), "info    again");
    EXPECT_EQ(lines().size(), 3u);
}

TEST_F(SupportLogTest, ARepeatedLineIsCountedNotWritten) {
    for (int i = 0; i < 5; ++i) supportLog::warn("viewer call findObject on port 1 failed");
    supportLog::info("phase: completed");
    supportLog::info("phase: completed");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "warning viewer call findObject on port 1 failed",
                           "warning (the line before came 4 more times)",
                           "info    phase: completed",
                           "info    (the line before came 1 more time)",
                       }));
}

TEST_F(SupportLogTest, TheFilesNeverHoldMoreThanTheirBound) {
    // 6 MiB of distinct lines: the oldest go, four owner-only files are left.
    const std::string filler(64 * 1024 - 32, 'x');
    for (int i = 0; i < 96; ++i) supportLog::info("line " + std::to_string(i) + " " + filler);
    supportLog::close();
    std::uintmax_t total = 0;
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.insert(entry.path().filename().string());
        total += entry.file_size();
        EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
    }
    EXPECT_EQ(names, (std::set<std::string>{"connector.log", "connector.1.log", "connector.2.log",
                                            "connector.3.log"}));
    EXPECT_LE(total, (supportLog::keptFiles + 1) * supportLog::fileLimit);
    EXPECT_NE(readFile(dir / "connector.log").find("line 95 "), std::string::npos);
}

}  // namespace
}  // namespace pralo
