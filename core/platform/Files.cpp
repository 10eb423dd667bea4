#include "platform/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/Folder.hpp"

namespace pralo {

namespace {
std::error_code lastError() {
    return {errno, std::generic_category()};
}
}  // namespace

std::error_code writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                    bool durable) {
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string hidden(".");  // built step by step: GCC 12 warns wrongly on "." + string at -O3
    hidden += target.filename().string();
    hidden += ".XXXXXX";
    std::string temp = (folder / hidden).string();

    // mkstemp creates the file with mode 0600 before any byte is written.
    const int fd = mkstemp(temp.data());
    if (fd < 0) return lastError();

    std::error_code failure;
    if (fchmod(fd, 0600) != 0) failure = lastError();
    std::size_t written = 0;
    while (!failure && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = lastError();
        } else {
            written += static_cast<std::size_t>(n);
        }
    }
    if (!failure && durable) {
        if (fsync(fd) != 0)
            failure = lastError();
        else
            noteFileEvent(FileEvent::fileSynced, temp);
    }
    if (::close(fd) != 0 && !failure) failure = lastError();
    if (!failure && std::rename(temp.c_str(), target.c_str()) != 0) failure = lastError();
    if (failure) {
        ::unlink(temp.c_str());
        return failure;
    }
    noteFileEvent(FileEvent::replaced, target.string());
    if (durable) {
        // The new name lasts only once the folder holding it is flushed too.
        std::error_code error;
        const Folder parent = Folder::open(folder, error);
        return error ? error : syncFolder(parent);
    }
    return {};
}

std::error_code createPrivateFolders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    std::filesystem::path at = folder;
    std::error_code ec;
    while (!at.empty() && !std::filesystem::exists(at, ec)) {
        missing.push_back(at);
        if (!at.has_parent_path() || at.parent_path() == at) break;
        at = at.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // made meanwhile by someone else: keep it as it is
            return lastError();
        }
        // mkdir applies the umask; a folder made here is exactly owner-only.
        if (::chmod(it->c_str(), 0700) != 0) return lastError();
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return lastError();
    if (!S_ISDIR(info.st_mode)) return {ENOTDIR, std::generic_category()};
    return {};
}

std::error_code ensurePrivateFolder(const std::filesystem::path& folder, std::string* problem) {
    const auto refuse = [problem](int error, const char* why) -> std::error_code {
        if (problem) *problem = why;
        return {error, std::generic_category()};
    };
    if (const auto error = createPrivateFolders(folder)) {
        if (problem) *problem = "cannot be made: " + error.message();
        return error;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return refuse(errno, "cannot be read");
    if (S_ISLNK(info.st_mode)) return refuse(ELOOP, "is a symbolic link");
    if (!S_ISDIR(info.st_mode)) return refuse(ENOTDIR, "is not a folder");
    if (info.st_uid != ::geteuid()) return refuse(EPERM, "belongs to another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse(EACCES, "can be written by other users");
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return refuse(errno, "cannot be written");
    return {};
}

}  // namespace pralo
