/*
 * Checks each arrival on the event thread and gathers complaints in a list that the test collects
 * through `stop`. An event is first sorted by its mask; creations and moves then go to `check`,
 * which tests the name, opens the file, reads it whole and compares it with the original. The list
 * is shared between threads, so access to it goes through `lock_`.
 */
#include "support/IncomingWatcher.hpp"

#include <fcntl.h>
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
      whereNow_(std::move(whereNow)),
      // A file arrives by a rename (moved to) or a link (created, and never written through its
      // name here); a file created to be written in place is written and closed here too.
      events_({incoming_}, IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE,
              [this](const std::filesystem::path&, const std::string& name, std::uint32_t mask) {
                  // This comes first because an overflow carries no file name to check, and after
                  // lost events the watcher can no longer vouch for every file.
                  if (mask & IN_Q_OVERFLOW) return violation("events lost");
                  if (mask & (IN_MODIFY | IN_CLOSE_WRITE))
                      return violation(name + ": written in place, not moved in");
                  check(name);
              }) {
    // Without this a watcher that never saw an event would report no violations, just like a
    // successful run.
    if (!events_.watching()) violation("cannot watch " + incoming_.string());
}

std::vector<std::string> IncomingWatcher::stop() {
    // Joins the event thread before taking the lock. The other order could deadlock, with the
    // thread waiting in `violation` for the lock held here.
    events_.stop();
    std::lock_guard guard(lock_);
    return violations_;
}

void IncomingWatcher::violation(const std::string& what) {
    std::lock_guard guard(lock_);
    violations_.push_back(what);
}

void IncomingWatcher::check(const std::string& name) {
    // Counted before any test, so misnamed files are included; a name that arrives twice counts
    // twice.
    ++seen_;
    const auto fail = [&](const std::string& why) { violation(name + ": " + why); };
    // The first group is the instance id, followed by an upper-case version 4 UUID. The id may
    // contain hyphens itself, but the UUID always takes the last 36 characters before ".dcm", so
    // the split is unambiguous.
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
    // The file may move between asking where it is and opening it, so each failed open leads to
    // another attempt. With no new location it sleeps 5 ms, which gives up after about half a
    // second.
    for (int tries = 0; (fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) < 0;
         ++tries) {
        // O_NOFOLLOW makes open fail with ELOOP when the name itself is a symbolic link.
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
            // A read that ends early leaves `bytes` shorter, and the comparison below then reports
            // the difference.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    // `info` starts zeroed, so a failed fstat ends here too.
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    // The mask keeps the setuid, setgid and sticky bits, so the mode must be exactly 0600; 0644 or
    // 04600 fails.
    if ((info.st_mode & 07777) != 0600) return fail("mode is not 0600");
    if (bytes != readFile(original->second)) return fail("differs from the server's instance");
}

}  // namespace pralo::test
