/*
 * Merges status updates from any thread into tasks on the main thread. show() and advance()
 * overwrite the waiting values under the lock and mark the coalescer, which calls post(). At most
 * one task is outstanding, and it applies whatever is newest when it runs.
 */
#include "main/StatusLine.hpp"

#include <utility>

namespace pralo {

StatusLine::StatusLine(Shell& shell, std::shared_ptr<SerialQueue> queue, Seconds window)
    : shell_(shell),
      posts_(std::move(queue), window, Coalescer::Edge::leading, [this] { post(); }) {}

void StatusLine::show(const std::string& message, std::optional<double> progress) {
    {
        std::lock_guard guard(pending_->lock);
        pending_->text = message;
        if (progress) pending_->progress = progress;
    }
    if (!progress || *progress >= 1.0) {
        posts_.markNow();
    } else {
        posts_.mark();
    }
}

void StatusLine::advance(double progress) {
    {
        std::lock_guard guard(pending_->lock);
        pending_->progress = progress;
    }
    posts_.mark();
}

void StatusLine::post() {
    {
        std::lock_guard guard(pending_->lock);
        // A posted task that has not run yet shows the latest when it does.
        if (pending_->posted || (!pending_->text && !pending_->progress)) return;
        pending_->posted = true;
    }
    shell_.post([shell = &shell_, pending = pending_] {
        std::optional<std::string> text;
        std::optional<double> progress;
        {
            // Taking the values and clearing `posted` under one lock leaves no gap: a later update
            // finds `posted` false and can post again. Split apart, an update landing in between
            // could stay unshown.
            std::lock_guard guard(pending->lock);
            text.swap(pending->text);
            progress.swap(pending->progress);
            pending->posted = false;
        }
        if (text) shell->setStatusText(*text);
        if (progress) shell->setProgress(*progress);
    });
}

}  // namespace pralo
