/*
 * Runs test code in a forked child that has moved into its own mount namespace, and passes the
 * result back as an exit status. The child enters the namespace, runs the body and exits, while
 * the parent waits and translates the status.
 */
#include "support/MountNamespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace pralo::test {

namespace {

bool writeText(const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY);
    if (fd < 0) return false;
    // The kernel takes an id map in a single write, so a partial write is a failure and is not
    // continued.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Exit status by which the child says it got no namespace. A body must not return 77 itself, or
// its result is taken for that.
constexpr int unsupported = 77;

}  // namespace

// Root may unshare mounts directly; anyone else goes through a user namespace mapped to itself.
bool enterMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
        // Read before unshare, because inside a new user namespace the ids show as the overflow id
        // until they are mapped.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // An unprivileged process must give up setgroups before it may write gid_map. For uid 1000
        // the map line reads "1000 1000 1": one id, mapped to itself.
        writeText("/proc/self/setgroups", "deny");
        if (!writeText("/proc/self/uid_map",
                       std::to_string(uid) + " " + std::to_string(uid) + " 1"))
            return false;
        if (!writeText("/proc/self/gid_map",
                       std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    // Makes every mount private, so that mounts made here do not propagate back to the host.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::optional<int> inMountNamespace(const std::function<int()>& body) {
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
    // and print it again. The child flushes for itself later because _exit does not.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        if (!enterMountNamespace()) ::_exit(unsupported);
        const int status = body();
        std::fflush(nullptr);
        ::_exit(status);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == unsupported) return std::nullopt;
    return WEXITSTATUS(status);
}

bool mountTmpfs(const std::filesystem::path& folder, std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    return ::mount("none", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace pralo::test
