#include "platform/Coalescer.hpp"

#include <atomic>
#include <thread>
#include <utility>

namespace pralo {

using Clock = std::chrono::steady_clock;

// Shared with the queued flushes, so one left in a shared queue outlives its coalescer harmlessly.
struct Coalescer::State {
    Seconds window;
    Coalescer::Edge edge;
    std::function<void()> flush;

    std::mutex running;  // held across a flush; taken before `lock`, never inside it
    bool gone = false;   // guarded by running
    // The thread in the middle of a flush: a flush may drop the last hold on the coalescer's
    // owner, whose destructor then runs there and must not wait for itself.
    std::atomic<std::thread::id> flusher{};

    std::mutex lock;  // guards the fields below
    bool marked = false;
    bool scheduled = false;
    Clock::time_point lastFlush{};

    // Runs the flush when something is marked; with `running` held.
    void run() {
        {
            std::lock_guard guard(lock);
            if (!marked) return;
            marked = false;
            lastFlush = Clock::now();
        }
        flusher = std::this_thread::get_id();
        flush();
        flusher = std::thread::id();
    }

    // A flush the queue runs: nothing when the coalescer went meanwhile.
    static void runQueued(const std::weak_ptr<State>& weak, bool wasScheduled) {
        const auto state = weak.lock();
        if (!state) return;
        std::lock_guard held(state->running);
        if (wasScheduled) {
            std::lock_guard guard(state->lock);
            state->scheduled = false;
        }
        if (!state->gone) state->run();
    }
};

Coalescer::Coalescer(std::shared_ptr<SerialQueue> queue, Seconds window, Edge edge,
                     std::function<void()> flush)
    : queue_(std::move(queue)), state_(std::make_shared<State>()) {
    state_->window = window;
    state_->edge = edge;
    state_->flush = std::move(flush);
}

Coalescer::~Coalescer() {
    if (state_->flusher == std::this_thread::get_id()) {
        state_->gone = true;  // this thread holds `running`: the flush under way is this one
        return;
    }
    std::lock_guard running(state_->running);
    state_->gone = true;
}

void Coalescer::schedule(Seconds delay) {
    if (state_->scheduled) return;
    state_->scheduled = true;
    queue_->asyncAfter(delay,
                       [weak = std::weak_ptr<State>(state_)] { State::runQueued(weak, true); });
}

void Coalescer::mark() {
    {
        std::lock_guard guard(state_->lock);
        state_->marked = true;
        if (state_->edge == Edge::trailing) {
            schedule(state_->window);
            return;
        }
        if (state_->scheduled) return;
        const auto since = Clock::now() - state_->lastFlush;
        if (since < state_->window) {
            schedule(std::chrono::duration_cast<Seconds>(state_->window - since));
            return;
        }
    }
    flushNow();
}

void Coalescer::markNow() {
    {
        std::lock_guard guard(state_->lock);
        state_->marked = true;
    }
    flushNow();
}

void Coalescer::markSoon() {
    std::lock_guard guard(state_->lock);
    state_->marked = true;
    if (state_->scheduled) {
        // Already waiting for its window: this one goes ahead of it.
        queue_->async([weak = std::weak_ptr<State>(state_)] { State::runQueued(weak, false); });
        return;
    }
    schedule(Seconds(0));
}

void Coalescer::flushNow() {
    const auto state = state_;  // the flush may destroy this coalescer
    std::lock_guard running(state->running);
    state->run();
}

}  // namespace pralo
