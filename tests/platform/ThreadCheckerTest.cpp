#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ThreadChecker.hpp"

namespace pralo {
namespace {

bool onOtherThread(const std::function<bool()>& ask) {
    bool answer = false;
    std::thread([&] { answer = ask(); }).join();
    return answer;
}

TEST(ThreadChecker, KnowsTheThreadThatMadeItUntilDetached) {
    ThreadChecker checker;
    const auto ask = [&] { return checker.calledOnValidThread(); };
    EXPECT_TRUE(checker.calledOnValidThread());
    EXPECT_FALSE(onOtherThread(ask));
    checker.detach();
    EXPECT_TRUE(onOtherThread(ask));  // the first to ask binds it
    EXPECT_FALSE(checker.calledOnValidThread());
    checker.detach();
    EXPECT_TRUE(checker.calledOnValidThread());
    EXPECT_FALSE(onOtherThread(ask));
}

TEST(ThreadChecker, OneOfManyAskingADetachedCheckerAtOnceBindsIt) {
    for (int round = 0; round < 50; ++round) {
        ThreadChecker checker;
        checker.detach();
        std::latch start(8);
        std::atomic<int> valid{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (checker.calledOnValidThread()) ++valid;
            });
        }
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(valid, 1) << "round " << round;
    }
}

TEST(MainThreadRegistration, NamesItsThreadWhileItLives) {
    EXPECT_FALSE(onRegisteredMainThread());
    auto outer = std::make_unique<MainThreadRegistration>();
    EXPECT_TRUE(onRegisteredMainThread());
    EXPECT_FALSE(onOtherThread(onRegisteredMainThread));
    { MainThreadRegistration inner; }
    EXPECT_TRUE(onRegisteredMainThread());       // the outer one still holds
    std::thread([&] { outer.reset(); }).join();  // ended elsewhere, it lets go of its own thread
    EXPECT_FALSE(onRegisteredMainThread());
}

TEST(ThreadRule, StopsOnlyDebugBuildsNamingTheRuleAndThePlace) {
    bool evaluated = false;
    const auto broken = [&] {
        evaluated = true;
        return false;
    };
#ifdef NDEBUG
    PRALO_ASSERT_THREAD(broken(), "a test's rule");
    EXPECT_FALSE(evaluated);
#else
    PRALO_ASSERT_THREAD(!broken(), "a test's rule");
    EXPECT_TRUE(evaluated);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(PRALO_ASSERT_THREAD(broken(), "a test's rule"),
                 "ThreadCheckerTest\\.cpp:[0-9]+: .*thread rule broken: a test's rule");
#endif
}

}  // namespace
}  // namespace pralo
