/*
 * Runs submitted work on one thread from a map sorted by due time, so the next item is at its
 * front. Submitting adds an entry under the lock and wakes the thread, which sleeps until the
 * front item is due and runs it with the lock released. The destructor sets the stop flag, which
 * the loop reads between items.
 */
#include "platform/SerialQueue.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/System.hpp"

namespace pralo {

using Clock = std::chrono::steady_clock;

// Shared with the thread, so a queue destroyed from its own work leaves nothing dangling.
struct SerialQueue::State {
    std::mutex lock;
    std::condition_variable changed;
    // Keyed by due time, then submission number: of two items due at the same instant, number 4
    // runs before number 5, and equal times never collide.
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> items;
    std::uint64_t sequence = 0;
    bool stopping = false;
    std::thread thread;
};

namespace {

void runLoop(const std::shared_ptr<SerialQueue::State>& state) {
    std::unique_lock guard(state->lock);
    while (!state->stopping) {
        if (state->items.empty()) {
            state->changed.wait(guard);
            continue;
        }
        auto first = state->items.begin();
        if (first->first.first > Clock::now()) {
            // Any wake goes back to the top of the loop, as a newly added item may be due sooner
            // than the one waited for.
            state->changed.wait_until(guard, first->first.first);
            continue;
        }
        std::function<void()> work = std::move(first->second);
        state->items.erase(first);
        // Unlocked so that the work can submit more or destroy the queue, both of which take this
        // lock.
        guard.unlock();
        work();
        work = nullptr;  // release what the work captured before taking the lock again
        guard.lock();
    }
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
    // The thread holds its own share of the state and never touches the SerialQueue object, which
    // may be gone before the loop ends.
    state_->thread = std::thread([state = state_, label = std::move(label)] {
        if (!label.empty()) nameThisThread(label);
        runLoop(state);
    });
}

SerialQueue::~SerialQueue() {
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> dropped;
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
        dropped.swap(state_->items);
    }
    state_->changed.notify_all();
    // A thread cannot join itself; detached, it finishes the running item, sees `stopping` and
    // leaves the loop.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
    // `dropped` goes here, outside the lock: its work may own objects with queues of their own.
}

void SerialQueue::async(std::function<void()> work) {
    asyncAfter(Seconds(0), std::move(work));
}

void SerialQueue::asyncAfter(Seconds delay, std::function<void()> work) {
    // Taken before the lock, so time spent waiting for it does not postpone the item.
    const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
    {
        std::lock_guard guard(state_->lock);
        if (state_->stopping) return;
        state_->items.emplace(std::make_pair(due, state_->sequence++), std::move(work));
    }
    state_->changed.notify_all();
}

}  // namespace pralo
