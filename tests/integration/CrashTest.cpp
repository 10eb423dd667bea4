#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <iostream>
#include <random>
#include <thread>

#include "TransferFixture.hpp"
#include "support/Eventually.hpp"
#include "support/Process.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;
using CrashTest = TransferFixture;

pid_t spawnDriver(std::vector<std::string> args) {
    args.insert(args.begin(), TRANSFER_DRIVER);
    return startProgram(args);
}

// The ids whose files are in the viewer's hands: still in INCOMING.noindex or already indexed.
std::multiset<std::string> deliveredFiles(const tools::ViewerSim& viewer) {
    std::multiset<std::string> ids;
    const auto idOf = [](const std::string& name) { return name.substr(16, 36); };
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(viewer.incoming(), ec))
        ids.insert(idOf(entry.path().filename().string()));
    for (const auto& file : viewer.indexedLog()) ids.insert(idOf(file.name));
    return ids;
}

TEST_F(CrashTest, KilledMidTransferResumesWithNothingLost) {
    const tools::Exam exam = addExam(1, 200, 16 * 1024);
    tools::Fault slow;
    slow.delay = Seconds(0.02);
    server->setTokenFault(exam.token, slow);
    connector.reset();  // the driver process is the connector now

    const std::vector<std::string> common = {"--support",       support.string(),
                                             "--incoming",      viewer->incoming().string(),
                                             "--home",          (dir->path() / "home").string(),
                                             "--port",          std::to_string(viewer->port()),
                                             "--loopback-port", std::to_string(server->port())};
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> moment(30, 200);
    int kills = 0;
    std::size_t unrecorded = 0;
    for (int round = 0; round < 10; ++round) {
        // "Retomar" once a journal exists; before that the request itself is sent again, as
        // the reporting system would when the connector died before accepting it.
        auto args = common;
        if (!journal()) {
            args.push_back("--request");
            args.push_back(requestOf(exam));
        } else {
            args.push_back("--resume");
        }
        const pid_t pid = spawnDriver(args);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) ++kills;
        const bool completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;

        // The journal never names an image whose file is not in the viewer's hands; the images
        // delivered but not yet on record (in flight, or inside the journal's write window) are
        // the only ones a resume may deliver again.
        const auto files = deliveredFiles(*viewer);
        std::set<std::string> recorded;
        if (const auto written = journal()) {
            for (const auto& id : (*written)["delivered"]) {
                recorded.insert(id.get<std::string>());
                EXPECT_TRUE(files.count(id.get<std::string>())) << "round " << round << ": " << id;
            }
        }
        for (const auto& id : std::set<std::string>(files.begin(), files.end()))
            unrecorded += recorded.count(id) == 0;
        if (completed) break;  // finished between two kills
    }
    EXPECT_GE(kills, 5) << "most rounds should end killed";

    auto args = common;
    args.push_back(journal() ? "--resume" : "--request");
    if (args.back() == "--request") args.push_back(requestOf(exam));
    const pid_t pid = spawnDriver(args);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the last run completes";
    EXPECT_FALSE(journal());

    ASSERT_TRUE(viewer->waitForIndexed(exam.instances.size(), 10s))
        << viewer->indexedFiles() << " indexed, " << viewer->quarantinedFiles() << " quarantined, "
        << filesIn(viewer->incoming()).size() << " waiting";
    // The last run has ended: once the viewer has taken every file, nothing more arrives.
    ASSERT_TRUE(test::eventually([&] { return filesIn(viewer->incoming()).empty(); }));
    const auto files = deliveredFiles(*viewer);
    for (const auto& instance : exam.instances)
        EXPECT_GE(files.count(instance.id), 1u) << instance.id;
    // Nothing that was on record came again.
    EXPECT_LE(files.size() - exam.instances.size(), unrecorded);
    std::cout << "[ crash    ] " << kills << " kills, " << files.size() - exam.instances.size()
              << " instances delivered twice, at most " << unrecorded << " possible\n";
    EXPECT_EQ(viewer->quarantinedFiles(), 0u) << "nothing partial ever reached the viewer";
}

}  // namespace
}  // namespace pralo::test
