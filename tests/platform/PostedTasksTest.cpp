#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/PostedTasks.hpp"

namespace pralo {
namespace {

using namespace std::chrono_literals;

TEST(PostedTasks, RunsTheOldestTaskOnePerCall) {
    PostedTasks tasks;
    std::vector<int> ran;
    EXPECT_FALSE(tasks.runOne());
    EXPECT_FALSE(tasks.waitFor(1ms));
    tasks.push([&] {
        ran.push_back(1);
        tasks.push([&] { ran.push_back(3); });  // from inside a running task: no lock held
    });
    tasks.push([&] { ran.push_back(2); });
    EXPECT_TRUE(tasks.waitFor(0ms));
    EXPECT_TRUE(tasks.runOne());
    EXPECT_EQ(ran, std::vector<int>{1});
    while (tasks.runOne()) {
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(PostedTasks, HandsTasksOverInOrderAndMayGoOnceTheLastRan) {
    // The runner destroys the queue as soon as the last task ran, as a test destroys its shell,
    // while the pushing thread may still be returning from that push.
    for (int round = 0; round < 100; ++round) {
        auto tasks = std::make_unique<PostedTasks>();
        std::vector<int> ran;
        std::thread pusher([queue = tasks.get(), &ran] {
            for (int i = 0; i < 3; ++i) queue->push([&ran, i] { ran.push_back(i); });
        });
        while (ran.size() < 3)
            if (!tasks->runOne() && !tasks->waitFor(5s)) break;
        tasks.reset();
        pusher.join();
        ASSERT_EQ(ran, (std::vector<int>{0, 1, 2})) << "round " << round;
    }
}

}  // namespace
}  // namespace pralo
