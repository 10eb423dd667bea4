#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace pralo {

// Tasks handed from any thread to the one thread that runs them, oldest first: the queue behind
// `Shell::post` of every shell.
class PostedTasks {
  public:
    // Any thread.
    void push(std::function<void()> task);
    // Runs the oldest task, outside the lock (it may push more); false when none waited.
    bool runOne();
    // Waits up to `limit` until a task waits; true when one does.
    bool waitFor(std::chrono::milliseconds limit);

  private:
    std::mutex lock_;
    std::condition_variable pushed_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace pralo
