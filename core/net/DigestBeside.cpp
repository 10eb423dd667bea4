#include "net/DigestBeside.hpp"

#include <algorithm>
#include <cstring>

namespace pralo::net {

namespace {
// The digest takes at most this much per turn, so the writer finds room again soon.
constexpr std::size_t longestTurn = std::size_t{1} << 20;
}  // namespace

DigestBeside::DigestBeside(Md5& digest, std::size_t capacity)
    : digest_(digest),
      capacity_(capacity),
      ring_(std::make_unique_for_overwrite<char[]>(capacity)),
      hasher_([this] { run(); }) {}

DigestBeside::~DigestBeside() {
    finish();
}

void DigestBeside::feed(const char* data, std::size_t size) {
    while (size > 0) {
        std::uint64_t at = 0;
        std::size_t room = 0;
        {
            std::unique_lock guard(lock_);
            if (fed_ - hashed_ == capacity_) {
                writerWaits_ = true;
                madeRoom_.wait(guard, [this] { return fed_ - hashed_ < capacity_; });
                writerWaits_ = false;
            }
            at = fed_;
            room = capacity_ - static_cast<std::size_t>(fed_ - hashed_);
        }
        // Up to the ring's end; the rest goes to its start on the next turn. The digest reads
        // none of these bytes until `fed_` counts them.
        const std::size_t offset = static_cast<std::size_t>(at % capacity_);
        const std::size_t n = std::min({size, room, capacity_ - offset});
        std::memcpy(ring_.get() + offset, data, n);
        data += n;
        size -= n;
        bool wake = false;
        {
            std::lock_guard guard(lock_);
            fed_ += n;
            wake = hasherWaits_;
        }
        // Only a waiting digest needs the call: one per piece would cost a system call each.
        if (wake) fedMore_.notify_one();
    }
}

void DigestBeside::finish() {
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    fedMore_.notify_one();
    if (hasher_.joinable()) hasher_.join();
}

void DigestBeside::run() {
    for (;;) {
        std::uint64_t at = 0;
        std::size_t n = 0;
        {
            std::unique_lock guard(lock_);
            if (fed_ == hashed_) {
                if (ending_) return;
                hasherWaits_ = true;
                fedMore_.wait(guard, [this] { return fed_ != hashed_ || ending_; });
                hasherWaits_ = false;
                if (fed_ == hashed_) return;
            }
            at = hashed_;
            const std::size_t offset = static_cast<std::size_t>(at % capacity_);
            n = std::min(
                {static_cast<std::size_t>(fed_ - hashed_), capacity_ - offset, longestTurn});
        }
        digest_.update(ring_.get() + at % capacity_, n);
        bool wake = false;
        {
            std::lock_guard guard(lock_);
            hashed_ += n;
            wake = writerWaits_;
        }
        if (wake) madeRoom_.notify_one();
    }
}

}  // namespace pralo::net
