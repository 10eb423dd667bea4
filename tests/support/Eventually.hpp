#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pralo::test {

// Polls `condition` until it holds or `limit` passes; true when it held. For what a test can see
// only from outside (a file, a server's log, another process); anything the test drives itself is
// waited for on its own event.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace pralo::test
