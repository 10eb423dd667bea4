#include "platform/PostedTasks.hpp"

#include <utility>

namespace pralo {

void PostedTasks::push(std::function<void()> task) {
    // Notified under the lock: once the task is taken its runner may destroy the queue, and the
    // pushing thread must be done with it by then.
    std::lock_guard guard(lock_);
    tasks_.push_back(std::move(task));
    pushed_.notify_all();
}

bool PostedTasks::runOne() {
    std::function<void()> task;
    {
        std::lock_guard guard(lock_);
        if (tasks_.empty()) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    task();
    return true;
}

bool PostedTasks::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return pushed_.wait_for(guard, limit, [this] { return !tasks_.empty(); });
}

}  // namespace pralo
