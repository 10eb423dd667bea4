#include "platform/SupportLog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <vector>

#include "support/Eventually.hpp"
#include "support/Process.hpp"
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
        const auto opened = supportLog::open(dir.path());
        ASSERT_TRUE(opened) << opened.error();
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
    const auto opened = supportLog::open(dir.path());
    ASSERT_TRUE(opened) << opened.error();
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

// A program that ends without closing the log (it returns from main) still writes the count
// it held, and its line before it.
TEST_F(SupportLogTest, ARepeatedLinesCountIsWrittenWhenTheProgramEnds) {
    ASSERT_EQ(test::runProgram({LOG_APPEND, dir.path().string(), "5", "3", "--repeat"}), 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "info    other start line 0 ooo",
                           "info    (the line before came 4 more times)",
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

// Other starts append their lines while the running connector rotates: the bound counts what
// they wrote, since the running one measures the file itself before each of its lines.
TEST_F(SupportLogTest, WhatOtherStartsAppendCountsTowardsTheBound) {
    constexpr std::size_t chunk = 100 * 1024;  // what other starts write between two own lines
    for (int round = 0; round < 40; ++round) {
        ASSERT_EQ(test::runProgram({LOG_APPEND, dir.path().string(), "100", "1000"}), 0);
        const std::string own = "own line " + std::to_string(round);
        supportLog::info(own);
        ASSERT_TRUE(test::eventually(
            [&] { return readFile(dir / "connector.log").find(own + "\n") != std::string::npos; }));
    }
    supportLog::close();
    EXPECT_LE(std::filesystem::file_size(dir / "connector.log"), supportLog::fileLimit);
    std::uintmax_t total = 0;
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.insert(entry.path().filename().string());
        total += entry.file_size();
        EXPECT_LE(entry.file_size(), supportLog::fileLimit + chunk) << entry.path();
        EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
    }
    EXPECT_EQ(names, (std::set<std::string>{"connector.log", "connector.1.log", "connector.2.log",
                                            "connector.3.log"}));
    EXPECT_LE(total, (supportLog::keptFiles + 1) * (supportLog::fileLimit + chunk));
}

// A connector.log that is not a regular file of this user's with that one name: nothing waits,
// nothing is followed, the file it stands for keeps its content and mode, and no line is written.
TEST(SupportLogOpening, TakesOnlyARegularFileOfThisUsersWithOneName) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& log, const std::filesystem::path& other)>
            arrange;
        std::string error;
    };
    std::vector<Case> cases{
        {"a FIFO nobody reads",
         [](const auto& log, const auto&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
         "connector.log is not a regular file"},
        {"a link to another file",
         [](const auto& log, const auto& other) { std::filesystem::create_symlink(other, log); },
         "connector.log is a symbolic link"},
        {"a link to nowhere",
         [](const auto& log, const auto& other) {
             std::filesystem::create_symlink(other.parent_path() / "missing", log);
         },
         "connector.log is a symbolic link"},
        {"another name of another file",
         [](const auto& log, const auto& other) { std::filesystem::create_hard_link(other, log); },
         "connector.log has another name (a hard link)"},
        {"a folder", [](const auto& log, const auto&) { std::filesystem::create_directory(log); },
         "connector.log cannot be opened: Is a directory"},
    };
    if (::geteuid() == 0)  // only root can give a file to another account
        cases.push_back({"another account's file",
                         [](const auto& log, const auto&) {
                             writeFile(log, "theirs\n");
                             ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
                         },
                         "connector.log belongs to another user"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto folder = dir / "support";
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        const auto log = folder / "connector.log";
        const auto other = dir / "other.txt";
        writeFile(other, "the user's own text\n");
        ::chmod(other.c_str(), 0644);
        c.arrange(log, other);

        auto opening = std::async(std::launch::async, [&] {
            const auto opened = supportLog::open(folder, true);
            return std::make_pair(static_cast<bool>(opened),
                                  opened ? std::string() : opened.error());
        });
        if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "opening the log waits";
            ::close(::open(log.c_str(), O_RDONLY | O_NONBLOCK));  // lets a waiting open go
        }
        const auto [opened, error] = opening.get();
        EXPECT_FALSE(opened);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(supportLog::file(), std::filesystem::path());
        supportLog::info("nowhere to go");
        supportLog::close();
        EXPECT_EQ(readFile(other), "the user's own text\n");
        EXPECT_EQ(modeOf(other), 0644u);
    }

    // A FIFO someone keeps open for reading is refused just the same, and gets nothing.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    const auto fifo = dir / "connector.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto refused = supportLog::open(dir.path(), false);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error(), "connector.log is not a regular file");
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);

    // A folder others may write to is not written in either.
    ::chmod(dir.path().c_str(), 0777);
    std::filesystem::remove(fifo);
    EXPECT_FALSE(supportLog::open(dir.path(), false));
    EXPECT_FALSE(std::filesystem::exists(fifo));
}

}  // namespace
}  // namespace pralo
