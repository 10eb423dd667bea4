#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include "TransferFixture.hpp"
#include "support/Eventually.hpp"
#include "support/Process.hpp"

namespace pralo::test {
namespace resume {
namespace {

constexpr std::size_t instanceBytes = 400 * 1024;
constexpr std::size_t cutAt = 360 * 1024;  // 90 %

// Whole transfers whose first image is cut at 90 %, on either road (unnamed files kept open across
// the run's attempts, or a named part file).
class ResumeRunTest : public TransferFixture, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TransferFixture::SetUp();
        unnamedFiles = GetParam();
        connector = makeConnector();
        connector->finishLaunching();
    }

    // The Range each request for `id` carried ("" for none), in arrival order.
    std::vector<std::string> rangesAsked(const std::string& id) const {
        std::vector<std::string> ranges;
        for (const auto& request : server->requests())
            if (request.path.ends_with("/files/" + id))
                ranges.push_back(request.header("Range").value_or(""));
        return ranges;
    }
};

struct Row {
    const char* name;
    tools::Fault fault;
    std::vector<std::string> ranges;  // what each request for the image asked for
    std::string phase;
    std::string detail;
};

// The run's next attempt asks for the rest and takes it only as the rest of the same file; any
// other answer starts the image again from its first byte. What reaches the viewer is always the
// server's file, proven whole; nothing is left in the staging folder.
TEST_P(ResumeRunTest, aCutImageIsContinuedByTheNextAttemptOnlyWhenTheAnswerIsTheRest) {
    const std::string rest = "bytes=" + std::to_string(cutAt) + "-";
    const Row rows[] = {
        // The bytes fetched add up to the file's size once: the cut part, then the rest.
        {"a 206 of the rest", {.closeAfter = cutAt, .failFirst = 1}, {"", rest}, "completed", ""},
        {"a server without ranges",
         {.closeAfter = cutAt, .failFirst = 1, .ranges = {.ignored = true}},
         {"", rest},
         "completed",
         ""},
        {"a 206 of another total",
         {.closeAfter = cutAt, .failFirst = 1, .ranges = {.total = instanceBytes * 2}},
         {"", rest, ""},
         "completed",
         ""},
        {"a 206 of another digest",
         {.closeAfter = cutAt, .failFirst = 1, .ranges = {.wrongDigest = true}},
         {"", rest, ""},
         "completed",
         ""},
        {"cut at the same byte on every attempt",
         {.closeAfter = cutAt},
         {"", rest, rest},
         "error-download",
         "download-network-18"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const tools::Exam exam = addExam(1, 2, instanceBytes);
        const std::string& id = exam.instances.front().id;
        server->setInstanceFault(id, row.fault);
        IncomingWatcher watcher = watch(exam);
        transfer(exam);
        EXPECT_EQ(status()["phase"], row.phase);
        EXPECT_EQ(status()["detail"], row.detail);
        EXPECT_EQ(rangesAsked(id), row.ranges);
        EXPECT_EQ(watcher.stop(), std::vector<std::string>{});
        EXPECT_TRUE(filesIn(staging).empty()) << "a part file survived";
        server->clearFaults();
    }
}

// A run whose image was cut on every attempt keeps what it received for the next run of the same
// transfer, which asks for the rest first; a run of another transfer, or an answer that is not
// the rest of the same file, drops it. Either way the server's file reaches the viewer and the
// staging folder ends empty.
TEST_P(ResumeRunTest, whatACutRunReceivedIsContinuedByTheNextRunOfTheSameTransferOnly) {
    timing.keepPartialFrom = cutAt;  // the image is longer; the display series's second shorter
    connector = makeConnector();
    connector->finishLaunching();
    const std::string rest = "bytes=" + std::to_string(cutAt) + "-";
    const auto keptFor = [&](const std::string& id) {
        return std::filesystem::exists(staging / (id + ".partial")) &&
               std::filesystem::file_size(staging / (id + ".partial")) == cutAt &&
               modeOf(staging / (id + ".partial")) == 0600u &&
               modeOf(staging / (id + ".partial-record")) == 0600u;
    };
    struct Case {
        const char* name;
        tools::Fault second;  // the server on the next run
        bool otherTransferBetween;
        std::vector<std::string> ranges;  // the image's requests on the next run
    };
    const Case cases[] = {
        {"the rest", {}, false, {rest}},
        {"another digest for the rest", {.ranges = {.wrongDigest = true}}, false, {rest, ""}},
        {"another transfer between", {}, true, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tools::Exam exam = addExam(1, 2, instanceBytes);
        const std::string& id = exam.instances.front().id;
        server->setInstanceFault(id, {.closeAfter = cutAt});
        transfer(exam);
        ASSERT_EQ(status()["detail"], "download-network-18");
        EXPECT_TRUE(keptFor(id));
        if (c.otherTransferBetween) {
            const tools::Exam other = addExam(1, 1);
            transfer(other);
            EXPECT_EQ(status()["phase"], "completed");
            EXPECT_FALSE(std::filesystem::exists(staging / (id + ".partial")));
        }

        server->setInstanceFault(id, c.second);
        const std::size_t before = rangesAsked(id).size();
        IncomingWatcher watcher = watch(exam);
        transfer(exam);
        EXPECT_EQ(status()["phase"], "completed");
        std::vector<std::string> ranges = rangesAsked(id);
        ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(watcher.stop(), std::vector<std::string>{});
        EXPECT_TRUE(filesIn(staging).empty()) << "kept past its transfer";
        server->clearFaults();
    }
}

// A connector killed mid-image leaves what it had received under the image's partial name, with
// its record; the next start of the same transfer asks for the rest and delivers the file whole.
TEST_P(ResumeRunTest, aKilledRunLeavesWhatItReceivedForTheNextStart) {
    const tools::Exam exam = addExam(1, 2, instanceBytes);
    const std::string& id = exam.instances.front().id;
    // Slow enough for the kill to find the image half received.
    server->setInstanceFault(id, {.drip = Seconds(0.02), .dripPiece = 16 * 1024});
    connector.reset();  // the driver process is the connector now
    const auto run = [&] {
        std::vector<std::string> args = driverCommand();
        args.insert(args.end(), {"--keep-partial-from", "0"});
        if (!GetParam()) args.push_back("--named-part-files");
        if (journal()) {
            args.push_back("--resume");
        } else {
            args.push_back("--request");
            args.push_back(requestOf(exam));
        }
        return startProgram(args);
    };
    const auto partial = staging / (id + ".partial");
    const pid_t first = run();
    ASSERT_GT(first, 0);
    const bool halfway = eventually([&] {
        std::error_code ec;
        return std::filesystem::exists(staging / (id + ".partial-record"), ec) &&
               std::filesystem::file_size(partial, ec) >= 64 * 1024;
    });
    ::kill(first, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    ASSERT_TRUE(halfway) << "the image was never half received";
    const std::uintmax_t kept = std::filesystem::file_size(partial);
    ASSERT_LT(kept, std::filesystem::file_size(exam.instances.front().file));

    server->clearFaults();
    const std::size_t before = rangesAsked(id).size();
    IncomingWatcher watcher = watch(exam);
    const pid_t second = run();
    ASSERT_GT(second, 0);
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the next start completes";
    const std::vector<std::string> ranges = rangesAsked(id);
    ASSERT_EQ(ranges.size(), before + 1);
    EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(watcher.stop(), std::vector<std::string>{});
    EXPECT_TRUE(filesIn(staging).empty()) << "kept past its transfer";
}

INSTANTIATE_TEST_SUITE_P(BothRoads, ResumeRunTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "unnamed" : "named"; });

}  // namespace
}  // namespace resume
}  // namespace pralo::test
