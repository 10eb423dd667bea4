#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pralo::macsim::test {

// What a binary property list's trailer and offset table may be made to say instead of the truth.
struct BinaryPlistLies {
    std::optional<std::uint64_t> objectCount{}, topObject{}, tableOffset{};
    std::optional<unsigned> offsetSize{}, refSize{};
    std::map<std::uint64_t, std::uint64_t> offsets{};  // object -> offset in the file
};

// Writes a binary property list object by object, so a test writes a wrong one as easily as a
// right one: any object may be raw bytes, and the trailer and offsets can be made to lie.
class BinaryPlistWriter {
  public:
    explicit BinaryPlistWriter(unsigned refSize = 1, unsigned offsetSize = 1)
        : refSize_(refSize), offsetSize_(offsetSize) {}

    std::uint64_t raw(std::string bytes) {
        objects_.push_back(std::move(bytes));
        return objects_.size() - 1;
    }
    std::uint64_t ascii(std::string_view text) { return raw(marker(0x5, text.size()) += text); }
    std::uint64_t utf16(std::u16string_view text) {
        std::string bytes = marker(0x6, text.size());
        for (const char16_t unit : text) {
            bytes += static_cast<char>(unit >> 8);
            bytes += static_cast<char>(unit & 0xFF);
        }
        return raw(std::move(bytes));
    }
    std::uint64_t integer(std::int64_t value) { return raw("\x13" + bigEndian(value, 8)); }
    std::uint64_t boolean(bool value) { return raw(value ? "\x09" : "\x08"); }
    std::uint64_t array(const std::vector<std::uint64_t>& refs) {
        std::string bytes = marker(0xA, refs.size());
        for (const auto r : refs) bytes += bigEndian(r, refSize_);
        return raw(std::move(bytes));
    }
    std::uint64_t dict(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries) {
        std::string bytes = marker(0xD, entries.size());
        for (const auto& e : entries) bytes += bigEndian(e.first, refSize_);
        for (const auto& e : entries) bytes += bigEndian(e.second, refSize_);
        return raw(std::move(bytes));
    }
    // A dictionary of string keys and string values, in one call.
    std::uint64_t stringDict(const std::vector<std::pair<std::string, std::string>>& entries) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> refs;
        for (const auto& [key, value] : entries) refs.emplace_back(ascii(key), ascii(value));
        return dict(refs);
    }

    using Lies = BinaryPlistLies;

    std::string file(std::uint64_t top, const Lies& lies = {}) const {
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        for (const auto& object : objects_) {
            offsets.push_back(out.size());
            out += object;
        }
        for (const auto& [object, offset] : lies.offsets) offsets.at(object) = offset;
        const std::uint64_t tableOffset = out.size();
        for (const auto offset : offsets) out += bigEndian(offset, offsetSize_);
        out += std::string(6, '\0');  // five unused bytes and the sort version
        out += static_cast<char>(lies.offsetSize.value_or(offsetSize_));
        out += static_cast<char>(lies.refSize.value_or(refSize_));
        out += bigEndian(lies.objectCount.value_or(objects_.size()), 8);
        out += bigEndian(lies.topObject.value_or(top), 8);
        out += bigEndian(lies.tableOffset.value_or(tableOffset), 8);
        return out;
    }

    static std::string bigEndian(std::uint64_t value, unsigned size) {
        std::string bytes(size, '\0');
        for (unsigned i = 0; i < size; ++i)
            bytes[size - 1 - i] = static_cast<char>(value >> (8 * i) & 0xFF);
        return bytes;
    }

    // A marker with its count: in its low half below 15, else as an integer object after it.
    static std::string marker(unsigned kind, std::uint64_t count) {
        if (count < 15) return std::string(1, static_cast<char>(kind << 4 | count));
        std::string bytes(1, static_cast<char>(kind << 4 | 0xF));
        if (count <= 0xFF) return bytes + "\x10" + bigEndian(count, 1);
        if (count <= 0xFFFF) return bytes + "\x11" + bigEndian(count, 2);
        return bytes + "\x12" + bigEndian(count, 4);
    }

  private:
    unsigned refSize_;
    unsigned offsetSize_;
    std::vector<std::string> objects_;
};

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace pralo::macsim::test
