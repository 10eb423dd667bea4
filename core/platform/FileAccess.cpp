/*
 * Does file work relative to an open folder or on an open descriptor, so a folder renamed
 * meanwhile is still the one acted on. Failures come back as an error code, either returned or put
 * in `error`, which a successful call clears. Some results need both values to be understood: an
 * empty answer with a clear code is an answer, not a failure. Reads and writes hide EINTR and
 * short transfers, and readWhole builds on readSome.
 */
#include "platform/FileAccess.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace pralo {

namespace {

// Has to run before any other call that may change errno.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

FileFacts factsFrom(const struct stat& info) {
    const bool folder = S_ISDIR(info.st_mode);
    return FileFacts{
        .identity = FileIdentity{info.st_dev, info.st_ino},
        .folder = folder,
        .link = S_ISLNK(info.st_mode),
        .mine = info.st_uid == ::geteuid(),
        .othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0,
    };
}

}  // namespace

Descriptor createNewFile(const Folder& folder, const std::string& name, std::error_code& error) {
    // O_EXCL makes an existing name fail, even a dangling link, so the file returned is always one
    // this call created.
    Descriptor file(::openat(folder.fd(), name.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    error = file.get() < 0 ? lastError() : std::error_code{};
    return file;
}

bool makeFolder(const Folder& folder, const std::string& name, std::error_code& error) {
    error.clear();
    if (::mkdirat(folder.fd(), name.c_str(), 0700) == 0) return true;
    // False with a clear code means the name was already taken, by a folder or by anything else;
    // the caller has to check which.
    if (errno != EEXIST) error = lastError();
    return false;
}

std::error_code removeFile(const Folder& folder, const std::string& name) {
    // Without AT_REMOVEDIR among the flags, a folder is refused.
    return ::unlinkat(folder.fd(), name.c_str(), 0) == 0 ? std::error_code{} : lastError();
}

std::error_code renameReplacing(const Folder& folder, const std::string& fromName,
                                const std::string& toName) {
    // Both names lie in the same folder, and the switch is atomic: whoever opens `toName` finds
    // the old file or the new one.
    if (::renameat(folder.fd(), fromName.c_str(), folder.fd(), toName.c_str()) != 0)
        return lastError();
    return {};
}

std::vector<std::string> namesIn(const Folder& folder, std::error_code& error) {
    std::vector<std::string> names;
    // fdopendir takes the descriptor it is given: the folder keeps its own.
    const int copy = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (listing == nullptr) {
        // Taken before the close below, which may change errno.
        error = lastError();
        if (copy >= 0) ::close(copy);
        return names;
    }
    error.clear();
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is zeroed before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            // The names read up to the failure are still returned, so the list is complete only
            // when the code is clear.
            if (errno != 0) error = lastError();
            break;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

std::error_code writeAll(const Descriptor& file, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::size_t readSome(int fd, char* into, std::size_t size, std::error_code& error) {
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0) {
            error.clear();
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            error = lastError();
            return 0;
        }
    }
}

std::string readWhole(const Descriptor& file, std::size_t cap, std::error_code& error) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        error = lastError();
        return {};
    }
    // Checked before the buffer is made, so an oversized file costs no memory.
    if (static_cast<std::uintmax_t>(info.st_size) > cap) {
        error = std::make_error_code(std::errc::file_too_large);
        return {};
    }
    // One byte more than it said: a file that grew meanwhile shows it.
    std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const std::size_t n = readSome(file.get(), text.data() + got, text.size() - got, error);
        // Comes before the test for 0, because readSome returns 0 on failure too and a broken read
        // would pass for the end of the file.
        if (error) return {};
        if (n == 0) break;
        got += n;
    }
    // With a cap of 100 and a file of 100 bytes, 101 are asked for; getting them all means the
    // file grew past the cap.
    if (got > cap) {
        error = std::make_error_code(std::errc::file_too_large);
        return {};
    }
    text.resize(got);
    return text;
}

std::optional<FileFacts> factsOf(int fd, std::error_code& error) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = lastError();
        return std::nullopt;
    }
    error.clear();
    return factsFrom(info);
}

std::optional<FileFacts> factsAt(const Folder& folder, const std::string& name,
                                 std::error_code& error) {
    struct stat info {};
    // A symbolic link is described itself, not its target; this is how `link` can come out true.
    if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = lastError();
        return std::nullopt;
    }
    error.clear();
    return factsFrom(info);
}

std::error_code makeOwnerOnly(int fd, FileIdentity* identity) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return lastError();
    // Filled in before the mode is changed, so the caller has the identity even when fchmod fails.
    if (identity) *identity = FileIdentity{info.st_dev, info.st_ino};
    const mode_t wanted = S_ISDIR(info.st_mode) ? 0700 : 0600;
    // The mask also covers the setuid, setgid and sticky bits: a file at 0644 or 04600 is changed,
    // one at 0600 is left alone.
    if ((info.st_mode & 07777) == wanted) return {};
    return ::fchmod(fd, wanted) == 0 ? std::error_code{} : lastError();
}

std::optional<std::uint64_t> freeBytes(int fd, std::error_code& error) {
    struct statvfs disk {};
    if (::fstatvfs(fd, &disk) != 0) {
        error = lastError();
        return std::nullopt;
    }
    error.clear();
    // No total size means the file system doesn't tell; the clear code sets this apart from a
    // failed call.
    if (disk.f_blocks == 0) return std::nullopt;
    std::uint64_t free = 0;
    // f_bavail counts what an unprivileged user may still take, in units of f_frsize: 1000 blocks
    // of 4096 make 4096000 bytes. A product too large for 64 bits becomes the maximum instead of
    // wrapping to a small number.
    if (__builtin_mul_overflow(std::uint64_t{disk.f_bavail}, std::uint64_t{disk.f_frsize}, &free))
        free = UINT64_MAX;
    return free;
}

}  // namespace pralo
