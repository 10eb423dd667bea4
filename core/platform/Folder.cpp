#include "platform/Folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace pralo {

namespace {
std::error_code lastError() {
    return {errno, std::generic_category()};
}

FileEventObserver& observer() {
    static FileEventObserver current;
    return current;
}
}  // namespace

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Folder Folder::open(const std::filesystem::path& path, std::error_code& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    error = fd < 0 ? lastError() : std::error_code{};
    return Folder(fd);
}

Folder Folder::openChild(const std::string& name, std::error_code& error) const {
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    error = fd < 0 ? lastError() : std::error_code{};
    return Folder(fd);
}

Folder Folder::openOwn(const std::filesystem::path& path, std::error_code& error) {
    Folder folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!folder || ::fstat(folder.fd(), &info) != 0) {
        error = lastError();
        return {};
    }
    if (info.st_uid != ::geteuid()) {
        error = {EPERM, std::generic_category()};
        return {};
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = {EACCES, std::generic_category()};
        return {};
    }
    error.clear();
    return folder;
}

namespace {

// What `name` turned out to be once opened: only a regular file of this user's with that one name
// is kept, and then read and written without the non-blocking flag it was opened with.
Descriptor keepOwnFile(Descriptor file, std::error_code& error) {
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
        // A FIFO without a reader, or a socket, cannot be opened for writing without waiting.
        error = errno == ENXIO ? std::error_code(EINVAL, std::generic_category()) : lastError();
        return Descriptor();
    }
    if (!S_ISREG(info.st_mode)) {
        error = {EINVAL, std::generic_category()};
        return Descriptor();
    }
    if (info.st_uid != ::geteuid()) {
        error = {EPERM, std::generic_category()};
        return Descriptor();
    }
    // A second name makes it some other file too, one the connector never wrote there.
    if (info.st_nlink != 1) {
        error = {EMLINK, std::generic_category()};
        return Descriptor();
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    error.clear();
    return file;
}

}  // namespace

Descriptor openOwnFile(const Folder& folder, const std::string& name, std::error_code& error) {
    return keepOwnFile(Descriptor(::openat(folder.fd(), name.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)),
                       error);
}

Descriptor openOwnFileToAppend(const Folder& folder, const std::string& name,
                               std::error_code& error) {
    Descriptor file =
        keepOwnFile(Descriptor(::openat(
                        folder.fd(), name.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)),
                    error);
    // Kept owner-only however it came (an older file, a wider umask).
    if (file.get() >= 0 && ::fchmod(file.get(), 0600) != 0) {
        error = lastError();
        return Descriptor();
    }
    return file;
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) adopt(std::exchange(other.fd_, -1));
    return *this;
}

void Descriptor::adopt(int fd) {
    reset();
    fd_ = fd;
}

int Descriptor::reset() {
    int failure = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) failure = errno;
    fd_ = -1;
    return failure;
}

Descriptor createUnnamedFile(const Folder& folder, std::error_code& error) {
#if defined(O_TMPFILE)
    Descriptor file(::openat(folder.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    error = file.get() < 0 ? lastError() : std::error_code{};
    return file;
#else
    (void)folder;
    error = std::make_error_code(std::errc::operation_not_supported);
    return Descriptor{};
#endif
}

std::error_code linkWithoutReplacing(const Descriptor& file, const Folder& to,
                                     const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    if (::linkat(AT_FDCWD, self.c_str(), to.fd(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return lastError();
    noteFileEvent(FileEvent::renamed, name);
    return {};
}

std::error_code renameWithoutReplacing(const Folder& from, const std::string& fromName,
                                       const Folder& to, const std::string& toName) {
#if defined(__APPLE__)
    if (::renameatx_np(from.fd(), fromName.c_str(), to.fd(), toName.c_str(), RENAME_EXCL) != 0)
        return lastError();
#else
    if (::renameat2(from.fd(), fromName.c_str(), to.fd(), toName.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return lastError();
        // File systems without the flag: a hard link also refuses an existing name.
        if (::linkat(from.fd(), fromName.c_str(), to.fd(), toName.c_str(), 0) != 0)
            return lastError();
        ::unlinkat(from.fd(), fromName.c_str(), 0);
    }
#endif
    noteFileEvent(FileEvent::renamed, toName);
    return {};
}

std::error_code syncFileSystem(const Folder& folder) {
#if defined(__APPLE__)
    // No call flushes a whole volume; the folder's own entries at least.
    if (::fsync(folder.fd()) != 0) return lastError();
#else
    if (::syncfs(folder.fd()) != 0) return lastError();
#endif
    noteFileEvent(FileEvent::fileSystemSynced, {});
    return {};
}

std::error_code syncFolder(const Folder& folder) {
    if (::fsync(folder.fd()) != 0) return lastError();
    noteFileEvent(FileEvent::folderSynced, {});
    return {};
}

void observeFileEvents(FileEventObserver next) {
    observer() = std::move(next);
}

void noteFileEvent(FileEvent event, const std::string& what) {
    if (const auto& notify = observer()) notify(event, what);
}

}  // namespace pralo
