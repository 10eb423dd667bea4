#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/OperationQueue.hpp"
#include "platform/SerialQueue.hpp"

namespace pralo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SerialQueue, RunsItemsOneAtATimeInSubmissionOrder) {
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> finished;
    {
        SerialQueue queue("test.serial");
        for (int i = 0; i < 1000; ++i) {
            queue.async([&, i] {
                if (inside.fetch_add(1) != 0) overlapped = true;
                order.push_back(i);
                inside.fetch_sub(1);
            });
        }
        queue.async([&] { finished.set_value(); });
        finished.get_future().wait();
    }
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, DelayedItemsRunWhenDueAndNotBefore) {
    SerialQueue queue;
    std::mutex lock;
    std::vector<std::string> order;
    std::promise<void> finished;
    const auto start = Clock::now();
    Clock::time_point laterRan;
    auto record = [&](const char* name) {
        std::lock_guard guard(lock);
        order.emplace_back(name);
    };
    queue.asyncAfter(120ms, [&] {
        laterRan = Clock::now();
        record("later");
        finished.set_value();
    });
    queue.asyncAfter(40ms, [&] { record("sooner"); });
    queue.async([&] { record("now"); });
    finished.get_future().wait();
    EXPECT_EQ(order, (std::vector<std::string>{"now", "sooner", "later"}));
    EXPECT_GE(laterRan - start, 120ms);
}

TEST(SerialQueue, DestructionDropsItemsNotYetStarted) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
        SerialQueue queue;
        queue.asyncAfter(Seconds(3600), [ran] { *ran = true; });
    }  // returns without waiting an hour
    EXPECT_FALSE(*ran);
    EXPECT_EQ(ran.use_count(), 1);  // the dropped work released what it held
}

TEST(SerialQueue, MayBeReleasedByItsOwnWork) {
    // Work that holds the last reference to the queue's owner, as a reporter's flush does.
    struct Owner {
        SerialQueue queue;
    };
    auto owner = std::make_shared<Owner>();
    std::promise<void> released;
    owner->queue.async([owner, &released]() mutable {
        owner.reset();
        released.set_value();
    });
    owner.reset();
    EXPECT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
}

TEST(OperationQueue, NeverRunsMoreThanItsWidth) {
    for (int width : {1, 2, 4}) {
        std::atomic<int> active{0};
        std::atomic<int> peak{0};
        std::atomic<int> done{0};
        OperationQueue queue(width);
        for (int i = 0; i < 40; ++i) {
            queue.add([&] {
                const int now = ++active;
                int seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(2ms);
                --active;
                ++done;
            });
        }
        queue.waitUntilAllOperationsAreFinished();
        EXPECT_EQ(done.load(), 40) << width;
        EXPECT_LE(peak.load(), width) << width;
        EXPECT_EQ(peak.load(), width) << width;  // sleeping operations leave room for all
    }
}

TEST(OperationQueue, WidthOneKeepsTheOrderOfAdding) {
    OperationQueue queue(4);
    queue.setWidth(1);
    std::vector<int> order;
    for (int i = 0; i < 200; ++i) queue.add([&order, i] { order.push_back(i); });
    queue.waitUntilAllOperationsAreFinished();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(OperationQueue, WaitingCoversOperationsAddedWhileWaiting) {
    OperationQueue queue(2);
    std::atomic<int> done{0};
    queue.add([&] {
        std::this_thread::sleep_for(20ms);
        queue.add([&] {
            std::this_thread::sleep_for(20ms);
            ++done;
        });
        ++done;
    });
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(done.load(), 2);
}

TEST(OperationQueue, WideningLetsWaitingOperationsStart) {
    OperationQueue queue(1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> secondStarted;
    queue.add([gate] { gate.wait(); });
    queue.add([&] { secondStarted.set_value(); });
    auto started = secondStarted.get_future();
    EXPECT_EQ(started.wait_for(50ms), std::future_status::timeout);
    queue.setWidth(2);
    EXPECT_EQ(started.wait_for(5s), std::future_status::ready);
    release.set_value();
    queue.waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, DestructionWaitsForEveryOperation) {
    std::atomic<int> done{0};
    {
        OperationQueue queue(3);
        for (int i = 0; i < 12; ++i) {
            queue.add([&] {
                std::this_thread::sleep_for(5ms);
                ++done;
            });
        }
    }
    EXPECT_EQ(done.load(), 12);
}

}  // namespace
}  // namespace pralo
