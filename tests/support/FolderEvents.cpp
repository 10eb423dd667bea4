/*
 * Turns the kernel's inotify queue into calls of `onEvent_`, made on the reader thread. The
 * constructor registers the folders and only then starts the thread, so the map from watch number
 * to folder is filled before it is read. Stopping sets a flag and joins the thread, which leaves
 * only when a poll finds nothing to read.
 */
#include "support/FolderEvents.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace pralo::test {

FolderEvents::FolderEvents(const std::vector<std::filesystem::path>& folders, std::uint32_t mask,
                           OnEvent onEvent)
    : onEvent_(std::move(onEvent)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    for (const auto& folder : folders) {
        const int watch = inotify_add_watch(fd_, folder.c_str(), mask);
        // Leaving before the thread starts keeps `watching` false, which is how a caller learns
        // that a folder could not be watched; the destructor still closes the descriptor.
        if (watch < 0) return;
        folders_[watch] = folder;
    }
    thread_ = std::thread([this] { read(); });
}

FolderEvents::~FolderEvents() {
    stop();
    if (fd_ >= 0) ::close(fd_);
}

void FolderEvents::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop. If the thread
    // never ran, `stopped_` stays false.
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    stopped_ = true;
}

void FolderEvents::read() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        pollfd ready{fd_, POLLIN, 0};
        // The 20 ms timeout bounds how long a stop request goes unnoticed when no events come. The
        // flag is looked at only here, so queued events are delivered first.
        if (::poll(&ready, 1, 20) <= 0) {
            if (stopping_) return;  // nothing left to read
            continue;
        }
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Records vary in length: a 16-byte header with a name padded to 16 bytes moves `at`
            // on by 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // An overflow record belongs to no watch (its number is -1), so it must be handled
            // before the folder lookup.
            if (event->mask & IN_Q_OVERFLOW) {
                onEvent_({}, {}, event->mask);
            } else if (event->len > 0) {
                onEvent_(folders_[event->wd], event->name, event->mask);
            }
        }
    }
}

}  // namespace pralo::test
