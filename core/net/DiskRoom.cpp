#include "net/DiskRoom.hpp"

#include <algorithm>
#include <system_error>

namespace pralo::net {

Result<void> DiskRoom::claim(std::uint64_t bytes, std::optional<std::uint64_t> length) {
    if (reserve_ == 0 || bytes <= left_) return done();
    std::lock_guard guard(lock_);
    claimed_ -= left_;
    left_ = 0;
    // Read before the free space: a write that ends meanwhile is counted twice, never missed.
    const std::uint64_t others = claimed_.load();
    const auto looked = folder_.freeBytes();
    if (!looked) return looked.error();
    const std::optional<std::uint64_t> free = *looked;
    if (!free) {  // a file system that tells nothing of its size keeps none
        reserve_ = 0;
        return done();
    }
    const std::uint64_t room =
        *free > others && *free - others > reserve_ ? *free - others - reserve_ : 0;
    const std::uint64_t rest = length && *length > written_ ? *length - written_ : 0;
    const std::uint64_t needed = std::max(bytes, rest);
    if (room < needed) return std::make_error_code(std::errc::no_space_on_device);
    left_ = length ? needed : std::max(needed, room / 4);
    claimed_ += left_;
    return done();
}

void DiskRoom::wrote(std::uint64_t bytes) {
    written_ += bytes;
    if (reserve_ == 0) return;
    left_ -= bytes;
    claimed_ -= bytes;
}

}  // namespace pralo::net
