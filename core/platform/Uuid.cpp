#include "platform/Uuid.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/System.hpp"

namespace pralo {

namespace {

// Random bytes are fetched a batch at a time: a transfer names two files per image, and one
// system call per name was a visible share of the work. Each thread keeps its own batch; the
// process never forks without exec, so no two processes share one.
class RandomBatch {
  public:
    void take(std::uint8_t* into, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (next_ == batch_.size()) refill();
            into[i] = std::exchange(batch_[next_++], 0);  // a byte given out is not kept
        }
    }

  private:
    void refill() {
        fillRandom(batch_.data(), batch_.size());
        next_ = 0;
    }

    std::array<std::uint8_t, 512> batch_{};
    std::size_t next_ = batch_.size();
};

}  // namespace

std::string newUuid() {
    thread_local RandomBatch random;
    std::array<std::uint8_t, 16> bytes{};
    random.take(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace pralo
