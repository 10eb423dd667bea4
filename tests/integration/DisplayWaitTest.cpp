#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "TransferFixture.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The display confirmation against viewers that never show the series, with the defined loop
// shrunk to 5 rounds of 0.2 s pauses, each query bounded by 0.5 s plus 0.1 s of grace, and the
// pause starting at 0.02 s.
class DisplayWaitTest : public TransferFixture {
  protected:
    void SetUp() override {
        TransferFixture::SetUp();
        timing.displayAttempts = 5;
        timing.displayPause = Seconds(0.2);
        timing.displayPoll = Seconds(0.02);
        // The confirmation's first question is its first "findObject"; nothing else asks it.
        viewer.reset();
        tools::ViewerSimOptions options;
        options.dataFolder = dir->path() / "Horos Data";
        options.port = 0;
        options.scanInterval = 20ms;
        options.onCall = [this](const tools::ViewerCall& call) {
            std::lock_guard held(lock_);
            if (call.method == "findObject" && !firstQuery_) firstQuery_ = Clock::now();
        };
        viewer = std::make_unique<tools::ViewerSim>(options);
        shell.port = std::to_string(viewer->port());
        connector = makeConnector();
        connector->finishLaunching();
    }

    // From the confirmation's first question to the transfer's end.
    std::optional<Seconds> confirmationOf(const tools::Exam& exam) {
        {
            std::lock_guard held(lock_);
            firstQuery_.reset();
        }
        transfer(exam);
        const auto end = Clock::now();
        std::lock_guard held(lock_);
        if (!firstQuery_) return std::nullopt;
        return std::chrono::duration_cast<Seconds>(end - *firstQuery_);
    }

    // Every question about the series the viewer was asked so far.
    std::size_t queries() const {
        return viewer->callCount("findObject") + viewer->callCount("GetDisplayed2DViewerSeries");
    }

  private:
    std::mutex lock_;
    std::optional<Clock::time_point> firstQuery_;
};

TEST_F(DisplayWaitTest, ViewersThatNeverShowTheSeriesAreGivenAsLongAsTheDefinedLoopGives) {
    // The defined loop: 5 x 0.2 s of pauses plus every query of its rounds and its last look.
    // A viewer that finds the series takes three calls in the first round (find, look, open)
    // and one in each other round: 8 in all; one that never answers is asked 6 times. The paced
    // loop may end up to one pause before that loop's rounds would, its last look included; the
    // margins allow for that and for a slow, shared machine. Its pauses of 0.02 to 0.16 s take
    // up to three rounds more at its start and again after the open. The query count bounds the
    // rounds; the upper time bound only catches a wait that does not end, so its margin is wide
    // enough for two cores shared with a build (a round's wake-ups and the run's end stretched
    // the first case from 1 s to 4.5 s there).
    constexpr double margin = 8;
    constexpr std::size_t mostQueries = 7 + 3 + 3;
    const struct {
        const char* name;
        std::function<void(tools::ViewerSim&)> arrange;
        double atLeast;
        double atMost;
    } cases[] = {
        {"answers at once, never shows the series",
         [](tools::ViewerSim& v) { v.setDisplaying(false); }, 5 * 0.2 - 0.2, 5 * 0.2 + margin},
        // Each query runs into its time-out and grace: 0.6 s.
        {"never answers", [](tools::ViewerSim& v) { v.setSilent(true); }, 5 * (0.2 + 0.6) - 0.2,
         5 * 0.2 + 6 * 0.6 + margin},
        // Slower than the poll, within the time-out: 0.3 s a query.
        {"answers slowly",
         [](tools::ViewerSim& v) {
             v.setDisplaying(false);
             v.setReplyDelay(300ms);
         },
         5 * (0.2 + 0.3) - 0.2, 5 * 0.2 + 8 * 0.3 + margin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tools::Exam exam = addExam(1, 2);
        c.arrange(*viewer);
        const std::size_t before = queries();
        const auto waited = confirmationOf(exam);
        EXPECT_EQ(status()["phase"], "error-display");
        ASSERT_TRUE(waited) << "the viewer was never asked";
        EXPECT_GE(waited->count(), c.atLeast);
        EXPECT_LE(waited->count(), c.atMost);
        EXPECT_LE(queries() - before, mostQueries);

        viewer->setSilent(false);
        viewer->setReplyDelay(0ms);
        viewer->setDisplaying(true);
    }
}

}  // namespace
}  // namespace pralo::test
