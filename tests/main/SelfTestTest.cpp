/*
 * Runs the self-test twice in one process and expects the exact success text, exit code 0 and an
 * empty error stream both times, so state left by the first run would show in the second.
 */
#include "main/SelfTest.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace pralo {
namespace {

TEST(SelfTest, PrintsExactlyTheSuccessLineRunAfterRun) {
    for (int run = 0; run < 2; ++run) {
        std::ostringstream out, err;
        EXPECT_EQ(runSelfTest(out, err), 0);
        EXPECT_EQ(out.str(),
                  "PASS: both server origins and both viewer folders; scoped HTTPS and XML-RPC "
                  "validation\n");
        EXPECT_EQ(err.str(), "");
    }
}

}  // namespace
}  // namespace pralo
