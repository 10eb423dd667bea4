#include "support/IncomingWatcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>

#include "support/TempDir.hpp"

namespace pralo::test {

IncomingWatcher::IncomingWatcher(std::filesystem::path incoming,
                                 std::map<std::string, std::filesystem::path> originals,
                                 WhereNow whereNow)
    : incoming_(std::move(incoming)),
      originals_(std::move(originals)),
      whereNow_(std::move(whereNow)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, incoming_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        violations_.push_back("cannot watch " + incoming_.string());
        return;
    }
    thread_ = std::thread([this] { watch(); });
}

IncomingWatcher::~IncomingWatcher() {
    stop();
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> IncomingWatcher::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        thread_.join();
    }
    std::lock_guard guard(lock_);
    return violations_;
}

void IncomingWatcher::watch() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        pollfd ready{fd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 20);
        if (polled <= 0) {
            if (stopping_) return;  // nothing left to read
            continue;
        }
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0) continue;
            const std::string name = event->name;
            if (event->mask & IN_Q_OVERFLOW) {
                std::lock_guard guard(lock_);
                violations_.push_back("events lost");
            } else if (event->mask & IN_CREATE) {
                std::lock_guard guard(lock_);
                violations_.push_back(name + ": written in place, not moved in");
            } else {
                check(name);
            }
        }
    }
}

void IncomingWatcher::check(const std::string& name) {
    ++seen_;
    const auto fail = [&](const std::string& why) {
        std::lock_guard guard(lock_);
        violations_.push_back(name + ": " + why);
    };
    static const std::regex pattern(
        "^pralo-connector-([a-fA-F0-9-]{20,64})-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]"
        "{3}-"
        "[0-9A-F]{12}\\.dcm$");
    std::smatch match;
    if (!std::regex_match(name, match, pattern))
        return fail("not named as the connector names files");
    const auto original = originals_.find(match[1].str());
    if (original == originals_.end()) return fail("not an instance of the exam");

    // Open it where it lies now: here, or wherever the viewer has just taken it. Once open, the
    // viewer may move it again without disturbing the read.
    std::filesystem::path file = incoming_ / name;
    int fd = -1;
    for (int tries = 0; (fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) < 0;
         ++tries) {
        if (errno == ELOOP) return fail("not a regular file");
        if (tries > 100) return fail("gone before it could be checked");
        if (const auto moved = whereNow_ ? whereNow_(name) : std::nullopt) {
            file = *moved;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct stat info {};
    std::string bytes;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        bytes.resize(static_cast<std::size_t>(info.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    if ((info.st_mode & 07777) != 0600) return fail("mode is not 0600");
    if (bytes != readFile(original->second)) return fail("differs from the server's instance");
}

}  // namespace pralo::test
