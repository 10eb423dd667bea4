/*
 * Turns what the system tells of an open descriptor into `FileFacts` or free bytes, and sets
 * owner-only modes, each failure returned as the error of the call that failed.
 */
#include "platform/FileFacts.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/SystemError.hpp"

namespace pralo {

// `link` can be true only for an `info` taken without following links. Mode 0640 gives neither
// `othersMayWrite` nor `ownerOnly`: the group may read.
FileFacts factsFrom(const struct stat& info) {
    return FileFacts{
        .identity = FileIdentity{info.st_dev, info.st_ino},
        .size = static_cast<std::uint64_t>(info.st_size),
        .regular = S_ISREG(info.st_mode),
        .folder = S_ISDIR(info.st_mode),
        .link = S_ISLNK(info.st_mode),
        .mine = info.st_uid == ::geteuid(),
        .othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0,
        .ownerOnly = (info.st_mode & (S_IRWXG | S_IRWXO)) == 0,
        .names = static_cast<unsigned>(info.st_nlink),
    };
}

Result<FileFacts> factsOfDescriptor(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return lastError();
    return factsFrom(info);
}

Result<FileFacts> makeDescriptorOwnerOnly(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return lastError();
    const mode_t wanted = S_ISDIR(info.st_mode) ? 0700 : 0600;
    // The mask takes in the set-id and sticky bits, so a folder of mode 01700 is changed too.
    if ((info.st_mode & 07777) == wanted) return factsFrom(info);
    if (::fchmod(fd, wanted) != 0) return lastError();
    // Read back, not assumed: a file system may ignore modes.
    return factsOfDescriptor(fd);
}

Result<std::optional<std::uint64_t>> freeBytesOf(int fd) {
    struct statvfs disk {};
    if (::fstatvfs(fd, &disk) != 0) return lastError();
    if (disk.f_blocks == 0) return std::optional<std::uint64_t>{};
    std::uint64_t free = 0;
    // 1000 blocks of 4096 bytes give 4096000; a product beyond 64 bits becomes the largest value
    // instead of wrapping to a small one.
    if (__builtin_mul_overflow(std::uint64_t{disk.f_bavail}, std::uint64_t{disk.f_frsize}, &free))
        free = UINT64_MAX;
    return std::optional<std::uint64_t>(free);
}

}  // namespace pralo
