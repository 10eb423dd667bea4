#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/SerialQueue.hpp"
#include "rules/Timing.hpp"

namespace pralo {

// Turns many changes into few flushes: one `flush` for everything marked within a window. The
// window, the status file, the journal and the progress reports each follow their changes this
// way, with their own window and edge:
// - trailing: the flush runs on the queue's thread a window after the first change of a quiet
//   period;
// - leading: a change a window or more after the last flush is flushed at once on the caller's
//   thread; a change sooner waits on the queue's thread until the window since that flush ends.
// The flush never runs twice at once, and it runs only when something was marked since it last
// ran. Several coalescers may share one queue. Destroying a coalescer waits for a flush under way
// (unless the flush itself is what destroys it); a flush still waiting in the queue is dropped.
class Coalescer {
  public:
    enum class Edge { leading, trailing };

    Coalescer(std::shared_ptr<SerialQueue> queue, Seconds window, Edge edge,
              std::function<void()> flush);
    ~Coalescer();
    Coalescer(const Coalescer&) = delete;
    Coalescer& operator=(const Coalescer&) = delete;

    // Something changed: it is flushed within the window.
    void mark();
    // Something changed that must not wait: flushed now, on this thread.
    void markNow();
    // Something changed that must not wait, from a thread that must not: flushed on the queue's
    // thread at once.
    void markSoon();
    // Flushes on this thread whatever is marked; once this returns, no flush is under way and
    // nothing marked before the call is left unflushed.
    void flushNow();

    struct State;

  private:
    void schedule(Seconds delay);  // with the state lock held

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<State> state_;
};

}  // namespace pralo
