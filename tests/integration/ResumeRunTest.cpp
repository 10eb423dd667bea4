#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TransferFixture.hpp"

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

INSTANTIATE_TEST_SUITE_P(BothRoads, ResumeRunTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "unnamed" : "named"; });

}  // namespace
}  // namespace resume
}  // namespace pralo::test
