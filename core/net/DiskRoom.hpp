#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/Folder.hpp"
#include "platform/Result.hpp"

namespace pralo::net {

// Room above the reserve on the file system one download writes to. The download claims room
// before it writes into it, and what the transport's downloads claimed and have not written yet
// counts as taken: four downloads at once never take the free space below the reserve between
// them. A claim is the whole announced length, or without one a quarter of the room left (at
// least the piece at hand), so a file usually costs one look at the free space, and a body without
// end only a few more as the room shrinks; none is made per write.
class DiskRoom {
  public:
    // `folder`: the folder the download writes in; `lock` and `claimed` are shared by the
    // downloads of one transport.
    DiskRoom(const Folder& folder, std::uint64_t reserve, std::mutex& lock,
             std::atomic<std::uint64_t>& claimed)
        : folder_(folder), reserve_(reserve), lock_(lock), claimed_(claimed) {}
    ~DiskRoom() { claimed_ -= left_; }
    DiskRoom(const DiskRoom&) = delete;
    DiskRoom& operator=(const DiskRoom&) = delete;

    // Before `bytes` more are written (`length`: the whole body, when announced): ENOSPC when
    // they would take the free space below the reserve, or the error of the look at it.
    Result<void> claim(std::uint64_t bytes, std::optional<std::uint64_t> length);
    // After `bytes` were written: the free space counts them now.
    void wrote(std::uint64_t bytes);

  private:
    const Folder& folder_;
    std::uint64_t reserve_;
    std::mutex& lock_;
    std::atomic<std::uint64_t>& claimed_;
    std::uint64_t left_ = 0;  // claimed by this download, not yet written
    std::uint64_t written_ = 0;
};

}  // namespace pralo::net
