#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pralo {

// Runs operations in the order they were added, at most `width` at once, each on a thread of the
// queue's own. Operations must not throw.
//
// Destroying the queue waits until every operation added has finished; it must not be destroyed
// by one of its own operations.
class OperationQueue {
  public:
    explicit OperationQueue(int width, std::string label = {});
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    // Changes how many operations may run at once; operations already running go on.
    void setWidth(int width);
    void add(std::function<void()> operation);
    // Blocks until every operation added so far, and any added meanwhile, has finished.
    void waitUntilAllOperationsAreFinished();

  private:
    void work();
    void spawnIfNeeded();  // with lock_ held

    std::mutex lock_;
    std::condition_variable ready_;     // a worker may take an operation, or the queue stops
    std::condition_variable finished_;  // an operation finished
    std::deque<std::function<void()>> waiting_;
    std::vector<std::thread> threads_;
    std::string label_;
    int width_;
    int running_ = 0;
    int idle_ = 0;
    std::size_t spawned_ = 0;  // threads made but not yet waiting for work
    bool stopping_ = false;
};

}  // namespace pralo
