#pragma once

#include <functional>
#include <memory>
#include <string>

#include "rules/Timing.hpp"

namespace pralo {

// One thread that runs work items one at a time, in the order they become due; items due at the
// same moment run in the order they were submitted. Work must not throw.
//
// Destroying the queue drops the items that have not started and waits for the running one
// (unless the queue is destroyed by its own running item, which then finishes on its own).
class SerialQueue {
  public:
    explicit SerialQueue(std::string label = {});
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    // Runs `work` no earlier than `delay` from now (monotonic clock).
    void asyncAfter(Seconds delay, std::function<void()> work);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace pralo
