/*
 * Compares the fields of a default-constructed Timing with literal numbers, so changing one of
 * these defaults means changing its row here too. A new field is covered only once it has a row.
 */
#include "rules/Timing.hpp"

#include <gtest/gtest.h>

namespace pralo {
namespace {

TEST(Timing, DefaultsAreTheProductsValues) {
    const Timing t;
    const struct {
        const char* name;
        // Durations come in through count() and whole-number counts through a cast, so both fit
        // one column.
        double value;
        double expected;  // seconds, or a count
    } cases[] = {
        {"manifestTimeout", t.manifestTimeout.count(), 20},
        {"reportTimeout", t.reportTimeout.count(), 8},
        {"requestGrace", t.requestGrace.count(), 5},
        {"downloadIdle", t.downloadIdle.count(), 120},
        {"transferLimit", t.transferLimit.count(), 600},
        {"downloadWait", t.downloadWait.count(), 610},
        {"downloadAttempts", static_cast<double>(t.downloadAttempts), 3},
        {"publishPauseUnit", t.publishPauseUnit.count(), 1},
        {"rpcTimeout", t.rpcTimeout.count(), 2},
        {"bankTimeout", t.bankTimeout.count(), 1.2},
        {"rpcGrace", t.rpcGrace.count(), 0.2},
        {"displayPause", t.displayPause.count(), 0.35},
        {"displayAttempts", static_cast<double>(t.displayAttempts), 90},
        {"displayPoll", t.displayPoll.count(), 0.05},
        {"reportDelay", t.reportDelay.count(), 0.25},
        {"reportAttempts", static_cast<double>(t.reportAttempts), 3},
        {"reportPause", t.reportPause.count(), 1},
        {"reportSlice", static_cast<double>(t.reportSlice), 1000},
    };
    // Values such as 1.2 and 0.35 have no exact binary form, so the comparison allows a few units
    // in the last place. A failed row prints its name and the loop goes on.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.value, c.expected) << c.name;
}

}  // namespace
}  // namespace pralo
