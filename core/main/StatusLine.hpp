#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "main/Shell.hpp"
#include "platform/Coalescer.hpp"
#include "rules/Timing.hpp"

namespace pralo {

// The window's status text and bar, from any thread. Workers change the count once per image;
// the window takes the latest at most once per `window` instead of laying out text per image.
// Anything else (a message without progress, the full bar) goes at once.
class StatusLine {
  public:
    // Deferred updates wait on `queue`; the shell must outlive what it was given to post.
    StatusLine(Shell& shell, std::shared_ptr<SerialQueue> queue,
               Seconds window = Timing{}.statusLineWindow);

    void show(const std::string& message, std::optional<double> progress = std::nullopt);
    // The bar alone, the text left as it is: within one image's download.
    void advance(double progress);

  private:
    // What waits for the main thread; shared with the posted task, which may run after this goes.
    struct Pending {
        std::mutex lock;
        std::optional<std::string> text;
        std::optional<double> progress;
        bool posted = false;  // a task that applies the latest is posted and has not run
    };
    void post();

    Shell& shell_;
    const std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
    Coalescer posts_;  // last: its flushes go before the fields they use
};

}  // namespace pralo
