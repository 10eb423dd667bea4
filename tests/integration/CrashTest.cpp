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

// Copies of one image beyond the first.
std::size_t duplicates(const std::multiset<std::string>& files) {
    std::size_t extra = 0;
    for (auto at = files.begin(); at != files.end(); at = files.upper_bound(*at))
        extra += files.count(*at) - 1;
    return extra;
}

struct Crash {
    const char* name;
    int instances;
    std::size_t bytes;
    double delay;  // the server's, per answer
    double drip;   // and per 4 KiB of a body
    std::string journalWindow;
    int earliest, latest;  // when the kill comes, ms after the start
    bool named = false;    // part files with names, as where unnamed files are not to be had
};

class CrashTest : public TransferFixture, public ::testing::WithParamInterface<Crash> {};

TEST_P(CrashTest, KilledMidTransferResumesWithNothingLostAndLittleTwice) {
    const Crash crash = GetParam();
    const tools::Exam exam = addExam(1, crash.instances, crash.bytes);
    if (crash.delay > 0 || crash.drip > 0) {
        tools::Fault slow;
        slow.delay = Seconds(crash.delay);
        slow.drip = Seconds(crash.drip);
        slow.dripPiece = 4096;
        server->setTokenFault(exam.token, slow);
    }
    connector.reset();  // the driver process is the connector now

    std::vector<std::string> common = driverCommand();
    common.insert(common.end(), {"--journal-window", crash.journalWindow});
    const auto staging = viewer->dataFolder() / ".pralo-connector-staging";
    std::vector<std::filesystem::path> partsLeft;  // by the round before
    std::size_t asked = 0;
    const auto checkParts = [&](const std::string& after) {
        // A part file never outlives the next run that gets as far as asking for an image.
        const auto requests = server->requests();
        const bool fetched =
            std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(asked), requests.end(),
                        [](const tools::LoggedRequest& request) {
                            return request.path.find("/files/") != std::string::npos;
                        });
        asked = requests.size();
        if (!fetched) return;
        for (const auto& name : partsLeft)
            EXPECT_FALSE(std::filesystem::exists(name)) << name << " after " << after;
        partsLeft = filesIn(staging);
    };
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> moment(crash.earliest, crash.latest);
    int kills = 0;
    bool finished = false;
    std::size_t unrecorded = 0;
    std::size_t twiceBefore = 0;
    const auto countTwice = [&](const std::string& after) {
        // Counted once the viewer has taken every file: a file it moves while it is counted
        // would be seen twice, or not at all.
        ASSERT_TRUE(test::eventually([&] { return filesIn(viewer->incoming()).empty(); }));
        // What a kill left unnamed comes again in the run after it: never more than the
        // workers had in flight.
        const std::size_t twice = duplicates(deliveredFiles(*viewer));
        EXPECT_LE(twice - twiceBefore, 4u) << after;
        twiceBefore = twice;
    };
    for (int round = 0; round < 10; ++round) {
        // "Retomar" once a journal exists; before that the request itself is sent again, as
        // the reporting system would when the connector died before accepting it.
        auto args = common;
        if (crash.named) args.push_back("--named-part-files");
        if (!journal()) {
            args.push_back("--request");
            args.push_back(requestOf(exam));
        } else {
            args.push_back("--resume");
        }
        const pid_t pid = startProgram(args);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status)) ++kills;
        const bool completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (round > 0) countTwice("the run after kill " + std::to_string(round));
        checkParts("round " + std::to_string(round));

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
        if (completed) {  // finished between two kills
            finished = true;
            break;
        }
    }
    EXPECT_GE(kills, 5) << "most rounds should end killed";

    // A transfer that completed is over: asked for again it would be delivered again.
    if (!finished) {
        auto args = common;
        if (crash.named) args.push_back("--named-part-files");
        if (journal()) {
            args.push_back("--resume");
        } else {  // every kill came before the journal was first written
            args.push_back("--request");
            args.push_back(requestOf(exam));
        }
        const pid_t pid = startProgram(args);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the last run completes";
    }
    EXPECT_FALSE(journal());
    EXPECT_FALSE(std::filesystem::exists(support / "transfer.recent"));

    ASSERT_TRUE(viewer->waitForIndexed(exam.instances.size(), 10s))
        << viewer->indexedFiles() << " indexed, " << viewer->quarantinedFiles() << " quarantined, "
        << filesIn(viewer->incoming()).size() << " waiting";
    // The last run has ended: once the viewer has taken every file, nothing more arrives.
    ASSERT_TRUE(test::eventually([&] { return filesIn(viewer->incoming()).empty(); }));
    countTwice("the last run");
    checkParts("the last run");
    EXPECT_TRUE(filesIn(staging).empty()) << "a part file outlived its transfer";
    const auto files = deliveredFiles(*viewer);
    for (const auto& instance : exam.instances)
        EXPECT_GE(files.count(instance.id), 1u) << instance.id;
    // Nothing that was on record came again.
    EXPECT_LE(files.size() - exam.instances.size(), unrecorded);
    std::cout << "[ crash    ] " << kills << " kills, " << files.size() - exam.instances.size()
              << " instances delivered twice\n";
    EXPECT_EQ(viewer->quarantinedFiles(), 0u) << "nothing partial ever reached the viewer";
}

// The product's journal window with a slow and a fast server, the tests' short one, and named
// part files (the way where unnamed files are not to be had).
INSTANTIATE_TEST_SUITE_P(
    Kills, CrashTest,
    ::testing::Values(Crash{"slowServer", 200, 16 * 1024, 0.02, 0, "1000", 30, 200},
                      Crash{"fastServer", 2000, 4 * 1024, 0.002, 0, "1000", 30, 150},
                      Crash{"shortWindow", 200, 16 * 1024, 0.02, 0, "50", 30, 200},
                      // Slow bodies: a kill finds part files half written.
                      Crash{"namedPartFiles", 200, 16 * 1024, 0, 0.005, "1000", 30, 200, true}),
    [](const ::testing::TestParamInfo<Crash>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pralo::test
