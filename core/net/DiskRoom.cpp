#include "net/DiskRoom.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/FileAccess.hpp"

namespace pralo::net {

int DiskRoom::claim(std::uint64_t bytes, std::optional<std::uint64_t> length) {
    if (reserve_ == 0 || bytes <= left_) return 0;
    std::lock_guard guard(lock_);
    claimed_ -= left_;
    left_ = 0;
    // Read before the free space: a write that ends meanwhile is counted twice, never missed.
    const std::uint64_t others = claimed_.load();
    std::error_code error;
    const auto free = freeBytes(fd_, error);
    if (error) return error.value();
    if (!free) {  // a file system that tells nothing of its size keeps none
        reserve_ = 0;
        return 0;
    }
    const std::uint64_t room =
        *free > others && *free - others > reserve_ ? *free - others - reserve_ : 0;
    const std::uint64_t rest = length && *length > written_ ? *length - written_ : 0;
    const std::uint64_t needed = std::max(bytes, rest);
    if (room < needed) return ENOSPC;
    left_ = length ? needed : std::max(needed, room / 4);
    claimed_ += left_;
    return 0;
}

void DiskRoom::wrote(std::uint64_t bytes) {
    written_ += bytes;
    if (reserve_ == 0) return;
    left_ -= bytes;
    claimed_ -= bytes;
}

}  // namespace pralo::net
