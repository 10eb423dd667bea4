#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "MacSdk.h"

namespace {

// The real call refuses buffers shorter than this (a macOS MAXPATHLEN).
constexpr std::uint32_t shortestPathBuffer = 1024;
// Room a NULL buffer's answer leaves for processes that start before the caller's next call.
constexpr int startingMeanwhile = 20;

std::string procPath(int pid, std::string_view leaf = {}) {
    std::string path = "/proc/" + std::to_string(pid);
    if (!leaf.empty()) (path += '/') += leaf;
    return path;
}

}  // namespace

extern "C" int pralo_macsim_pthread_setname_np(const char* name) {
    // Linux keeps 15 bytes; the cut never splits a character.
    constexpr std::size_t kept = 15;
    std::string text = name ? name : "";
    if (text.size() > kept) {
        std::size_t cut = kept;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return (pthread_setname_np)(pthread_self(), text.c_str());
}

extern "C" int proc_listallpids(void* buffer, int buffersize) {
    if (buffersize < 0) {
        errno = EINVAL;
        return -1;
    }
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    // Only processes are listed in /proc; their threads live under each one's task/.
    std::vector<int> pids;
    errno = 0;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view name = entry->d_name;
        int pid = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    const int failure = errno;
    ::closedir(proc);
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    if (!buffer) return static_cast<int>(pids.size()) + startingMeanwhile;
    const std::size_t room = static_cast<std::size_t>(buffersize) / sizeof(int);
    const std::size_t count = std::min(room, pids.size());
    std::memcpy(buffer, pids.data(), count * sizeof(int));
    return static_cast<int>(count);
}

extern "C" int proc_pidpath(int pid, void* buffer, uint32_t buffersize) {
    if (buffersize < shortestPathBuffer) {
        errno = ENOMEM;
        return 0;
    }
    if (buffersize > PROC_PIDPATHINFO_MAXSIZE) {
        errno = EOVERFLOW;
        return 0;
    }
    if (!buffer) {
        errno = EINVAL;
        return 0;
    }
    if (pid <= 0) {
        errno = ESRCH;
        return 0;
    }
    const std::string exe = procPath(pid, "exe");
    char target[PATH_MAX];
    const ssize_t n = ::readlink(exe.c_str(), target, sizeof target);
    if (n < 0) {
        // Gone, a zombie, or a kernel thread: no program to name.
        if (errno == ENOENT) errno = ESRCH;
        if (errno == EACCES) errno = EPERM;
        return 0;
    }
    if (static_cast<std::size_t>(n) >= sizeof target) {
        errno = ENAMETOOLONG;
        return 0;
    }
    std::string path(target, static_cast<std::size_t>(n));
    // Linux names a removed program "<path> (deleted)"; that path is no longer its file (a file
    // really named so is told apart by being the program's inode).
    constexpr std::string_view removed = " (deleted)";
    if (path.ends_with(removed)) {
        struct stat program {
        }, named{};
        if (::stat(exe.c_str(), &program) != 0 || ::stat(path.c_str(), &named) != 0 ||
            program.st_dev != named.st_dev || program.st_ino != named.st_ino) {
            errno = ENOENT;
            return 0;
        }
    }
    if (path.size() >= buffersize) {
        errno = ENAMETOOLONG;
        return 0;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<int>(path.size());
}

extern "C" int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp,
                            size_t newlen) {
    if (name == nullptr || std::string_view(name) != "kern.bootsessionuuid") {
        errno = ENOENT;
        return -1;
    }
    if (newp != nullptr || newlen != 0) {
        errno = EPERM;
        return -1;
    }
    if (oldlenp == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // Linux draws a UUID for each boot, in lower case; macOS writes its own in upper case.
    char id[64] = {};
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = ::read(fd, id, sizeof id - 1);
    ::close(fd);
    if (n < 36) {
        errno = EIO;
        return -1;
    }
    std::string value(id, 36);
    for (char& c : value)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    const std::size_t needed = value.size() + 1;
    if (oldp == nullptr) {
        *oldlenp = needed;
        return 0;
    }
    if (*oldlenp < needed) {
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(oldp, value.c_str(), needed);
    *oldlenp = needed;
    return 0;
}

extern "C" int proc_pidinfo(int pid, int flavor, uint64_t, void* buffer, int buffersize) {
    if (flavor != PROC_PIDT_SHORTBSDINFO || buffer == nullptr ||
        buffersize < static_cast<int>(sizeof(proc_bsdshortinfo))) {
        errno = EINVAL;
        return 0;
    }
    struct stat owner {};
    if (pid <= 0 || ::stat(procPath(pid).c_str(), &owner) != 0) {
        errno = ESRCH;
        return 0;
    }
    // The parent is the fourth field of /proc/PID/stat, after the name in parentheses.
    uint32_t parent = 0;
    const int fd = ::open(procPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[512] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        const char* close = n > 0 ? std::strrchr(text, ')') : nullptr;
        if (close != nullptr) {
            char state = 0;
            unsigned value = 0;
            if (std::sscanf(close + 1, " %c %u", &state, &value) == 2) parent = value;
        }
    }
    proc_bsdshortinfo info{};
    info.pbsi_pid = static_cast<uint32_t>(pid);
    info.pbsi_ppid = parent;
    info.pbsi_uid = owner.st_uid;
    info.pbsi_gid = owner.st_gid;
    std::memcpy(buffer, &info, sizeof info);
    return static_cast<int>(sizeof info);
}
