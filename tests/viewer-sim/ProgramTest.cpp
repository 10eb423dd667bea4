#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "make-exam/Exam.hpp"
#include "support/TempDir.hpp"
#include "support/ViewerAt.hpp"

extern char** environ;

namespace pralo::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program as a demonstration runs it: a free port, a data folder under a base folder.
TEST(ViewerSimProgram, IndexesAndAnswersUntilTerminated) {
    test::TempDir root;
    const Exam exam =
        writeExams(root / "exams", ExamSpec{1, 1, 1, minimumInstanceBytes(), 3}).front();

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string base = root.path().string();
    const char* argv[] = {VIEWER_SIM_PROGRAM, "--base", base.c_str(), "--port", "0",
                          "--scan-ms",        "20",     nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VIEWER_SIM_PROGRAM, &actions, nullptr,
                          const_cast<char* const*>(argv), environ),
              0);
    // The parent gives up its write end as well, so a child that dies early makes fgets return
    // null instead of blocking.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    FILE* lines = ::fdopen(out[0], "r");
    char first[4096] = {};
    ASSERT_NE(std::fgets(first, sizeof first, lines), nullptr);
    const std::string line = first;
    const auto at = line.find("[::1]:");
    ASSERT_NE(at, std::string::npos) << line;
    // The marker "[::1]:" is six characters long, so the number starts at `at + 6`; stoi stops at
    // the first character that is no digit.
    const int port = std::stoi(line.substr(at + 6));
    EXPECT_NE(line.find(root.path() / "Horos Data"), std::string::npos) << line;

    const fs::path incoming = root / "Horos Data" / "INCOMING.noindex";
    const fs::path hidden = incoming / ".copy";
    fs::copy_file(exam.instances.front().file, hidden);
    fs::rename(hidden, incoming / "image");
    const auto viewer = test::viewerAt(port);
    bool indexed = false;
    // At most 500 sleeps of 20 ms, about 10 s besides the calls.
    for (int i = 0; i < 500 && !indexed; ++i) {
        indexed = viewer->holds(exam.displaySeriesUID);
        if (!indexed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(indexed);

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Each call received was printed.
    char call[4096] = {};
    ASSERT_NE(std::fgets(call, sizeof call, lines), nullptr);
    EXPECT_EQ(std::string(call).rfind("call findObject", 0), 0u) << call;
    std::fclose(lines);
}

}  // namespace
}  // namespace pralo::tools
