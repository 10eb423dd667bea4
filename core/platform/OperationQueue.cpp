#include "platform/OperationQueue.hpp"

#include <algorithm>

#include "platform/System.hpp"

namespace pralo {

OperationQueue::OperationQueue(int width, std::string label)
    : label_(std::move(label)), width_(std::max(1, width)) {
    label_.resize(std::min<std::size_t>(label_.size(), 15));
}

OperationQueue::~OperationQueue() {
    waitUntilAllOperationsAreFinished();
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void OperationQueue::setWidth(int width) {
    {
        std::lock_guard guard(lock_);
        width_ = std::max(1, width);
        spawnIfNeeded();
    }
    ready_.notify_all();
}

void OperationQueue::add(std::function<void()> operation) {
    {
        std::lock_guard guard(lock_);
        waiting_.push_back(std::move(operation));
        spawnIfNeeded();
    }
    ready_.notify_one();
}

void OperationQueue::spawnIfNeeded() {
    // Threads are made as operations need them, never more than the width.
    while (static_cast<std::size_t>(idle_) + spawned_ < waiting_.size() &&
           threads_.size() < static_cast<std::size_t>(width_)) {
        threads_.emplace_back([this] {
            if (!label_.empty()) nameThisThread(label_);
            work();
        });
        ++spawned_;
    }
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock guard(lock_);
    finished_.wait(guard, [this] { return waiting_.empty() && running_ == 0; });
}

void OperationQueue::work() {
    std::unique_lock guard(lock_);
    --spawned_;
    for (;;) {
        ++idle_;
        ready_.wait(guard,
                    [this] { return stopping_ || (!waiting_.empty() && running_ < width_); });
        --idle_;
        if (waiting_.empty()) return;  // stopping, nothing left
        std::function<void()> operation = std::move(waiting_.front());
        waiting_.pop_front();
        ++running_;
        guard.unlock();
        operation();
        operation = nullptr;
        guard.lock();
        --running_;
        // Only the end of all work wakes those waiting for it: waking them after every
        // operation cost each image of a transfer two context switches.
        if (running_ == 0 && waiting_.empty()) finished_.notify_all();
        ready_.notify_one();  // the slot this operation held may free a waiting one
    }
}

}  // namespace pralo
