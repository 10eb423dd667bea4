/*
 * Drives a Coalescer with a Flushes object as its callback and checks when, where and how often
 * marks turn into flushes. The callback goes in by std::ref, so counts land in the test's own
 * object, which is declared first and so outlives the Coalescer. Comparing thread ids tells a
 * flush run in the caller from one run on the queue. Holding a flush open lets the tests observe
 * what blocks behind it.
 */
#include "platform/Coalescer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace pralo {
namespace {

using namespace std::chrono_literals;
// An hour, far beyond any test's run, so a flush seen with this window was caused by a call and
// not by its end.
constexpr Seconds never{3600};

// Counts flushes, notes where they ran, and can hold one until released.
struct Flushes {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    int running = 0;
    int mostAtOnce = 0;
    bool held = false;
    // Set under the same hold of the lock as count. Once waitFor or flushed has seen that count, a
    // test may read this without the lock, provided no other flush can start.
    std::thread::id lastThread;

    void operator()() {
        std::unique_lock guard(lock);
        ++count;
        mostAtOnce = std::max(mostAtOnce, ++running);
        lastThread = std::this_thread::get_id();
        changed.notify_all();
        // Waiting releases the lock, so a second flush could enter here and raise mostAtOnce to 2.
        // The count is already raised, so waitFor returns while the flush is still held.
        changed.wait(guard, [&] { return !held; });
        --running;
    }
    bool waitFor(int n) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 5s, [&] { return count >= n; });
    }
    int flushed() {
        std::lock_guard guard(lock);
        return count;
    }
    void hold(bool on) {
        std::lock_guard guard(lock);
        held = on;
        changed.notify_all();
    }
};

std::shared_ptr<SerialQueue> queue() {
    return std::make_shared<SerialQueue>("test.coalesce");
}

TEST(Coalescer, TrailingGathersEveryChangeOfTheWindowIntoOneFlush) {
    Flushes flushes;
    Coalescer c(queue(), never, Coalescer::Edge::trailing, std::ref(flushes));
    for (int i = 0; i < 100; ++i) c.mark();
    EXPECT_EQ(flushes.flushed(), 0) << "nothing before the window ends";
    c.flushNow();
    EXPECT_EQ(flushes.flushed(), 1);
    EXPECT_EQ(flushes.lastThread, std::this_thread::get_id());
    c.flushNow();
    EXPECT_EQ(flushes.flushed(), 1) << "nothing marked, nothing flushed";

    // Shares the counter with the first Coalescer, so its one flush brings the count from 1 to 2.
    Coalescer shortly(queue(), Seconds(0.01), Coalescer::Edge::trailing, std::ref(flushes));
    shortly.mark();
    shortly.mark();
    ASSERT_TRUE(flushes.waitFor(2)) << "the window's end flushes on its own";
    EXPECT_NE(flushes.lastThread, std::this_thread::get_id());
}

TEST(Coalescer, LeadingFlushesAtOnceThenWaitsForTheWindow) {
    Flushes flushes;
    Coalescer c(queue(), Seconds(0.05), Coalescer::Edge::leading, std::ref(flushes));
    c.mark();
    EXPECT_EQ(flushes.flushed(), 1) << "the first change of a quiet period goes at once";
    c.mark();
    c.mark();
    ASSERT_TRUE(flushes.waitFor(2));
    EXPECT_NE(flushes.lastThread, std::this_thread::get_id()) << "the rest wait on the queue";
    // The count is read without a wait, so markNow must have flushed before returning.
    c.markNow();
    EXPECT_EQ(flushes.flushed(), 3) << "an urgent change never waits";
}

TEST(Coalescer, SoonGoesOnTheQueueWithoutWaitingForTheWindow) {
    Flushes flushes;
    Coalescer c(queue(), never, Coalescer::Edge::trailing, std::ref(flushes));
    c.mark();  // waiting for a window that never ends
    c.markSoon();
    ASSERT_TRUE(flushes.waitFor(1));
    EXPECT_NE(flushes.lastThread, std::this_thread::get_id());
}

TEST(Coalescer, NeverFlushesTwiceAtOnceAndGoesOnlyAfterAFlushUnderWay) {
    Flushes flushes;
    auto c =
        std::make_unique<Coalescer>(queue(), never, Coalescer::Edge::trailing, std::ref(flushes));
    flushes.hold(true);
    c->markSoon();
    ASSERT_TRUE(flushes.waitFor(1));  // held on the queue's thread
    // Marked during the held flush, so flushNow has something left to flush once that one ends.
    c->mark();
    auto now = std::async(std::launch::async, [&] { c->flushNow(); });
    EXPECT_EQ(now.wait_for(50ms), std::future_status::timeout);
    flushes.hold(false);
    now.get();
    EXPECT_EQ(flushes.flushed(), 2);
    EXPECT_EQ(flushes.mostAtOnce, 1);

    // Going away waits for a flush under way and drops the one still waiting for its window.
    flushes.hold(true);
    c->markSoon();
    ASSERT_TRUE(flushes.waitFor(3));
    c->mark();
    // Runs on another thread because the reset is expected to block until the held flush is
    // released.
    auto gone = std::async(std::launch::async, [&] { c.reset(); });
    EXPECT_EQ(gone.wait_for(50ms), std::future_status::timeout);
    flushes.hold(false);
    gone.get();
    EXPECT_EQ(flushes.flushed(), 3);
}

TEST(Coalescer, MayBeDestroyedByItsOwnFlush) {
    // A report's flush may drop the last hold on the connector that owns the reporter.
    std::promise<void> done[2];  // outlive the flushes that set them
    for (const bool onQueue : {true, false}) {
        std::promise<void>& flushed = done[onQueue ? 0 : 1];
        std::unique_ptr<Coalescer> c;
        c = std::make_unique<Coalescer>(queue(), never, Coalescer::Edge::trailing, [&] {
            // The callback still uses its capture after this reset, so the callable must outlive
            // the Coalescer that was given it.
            c.reset();
            flushed.set_value();
        });
        if (onQueue) {
            c->markSoon();
        } else {
            c->markNow();
        }
        ASSERT_EQ(flushed.get_future().wait_for(5s), std::future_status::ready) << onQueue;
    }
}

}  // namespace
}  // namespace pralo
