/*
 * Reads a binary property list into a flat map from the top dictionary's keys to their string
 * values. The trailer is read first, since it gives the sizes and offsets that the other lookups
 * depend on. One depth-first walk then bounds each object it reaches and decodes the strings into
 * a shared table, and only after that is the result built from the table. Input that breaks a rule
 * along the way yields nothing, not a partial map. Data that lacks the binary header goes to the
 * XML parser instead.
 */
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "PropertyList.hpp"

namespace pralo::macsim {

namespace {

// Its eight bytes are also the lowest offset an object may have.
constexpr std::string_view magic = "bplist00";
// Six bytes not used here, two one-byte sizes and three 8-byte numbers: 6 + 2 + 24 = 32.
constexpr std::uint64_t trailerSize = 32;

// The high half of an object's marker byte; the low half is a size or a count.
enum Kind : std::uint8_t {
    simple = 0x0,  // 0x08 false, 0x09 true
    integer = 0x1,
    real = 0x2,
    date = 0x3,
    data = 0x4,
    asciiString = 0x5,
    unicodeString = 0x6,
    uid = 0x8,
    array = 0xA,
    set = 0xC,
    dictionary = 0xD,
};

// Holds a view of the bytes, not a copy, so they must outlive the reader. Its tables start empty
// and are filled by a single read().
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::optional<PlistDictionary> read() {
        if (!readTrailer()) return std::nullopt;
        // The count can size this allocation because readTrailer() has already limited it to the
        // offset entries that fit in the file.
        visits_.assign(static_cast<std::size_t>(objectCount_), Visit::unseen);
        // Must come before the loop below: it proves that the references are in range and the keys
        // are decoded strings, which the unchecked *ref() and strings_.at() rely on.
        if (!check(topObject_, 0)) return std::nullopt;
        const auto top = object(topObject_);
        if (!top || top->kind != dictionary) return std::nullopt;

        PlistDictionary result;
        for (std::uint64_t i = 0; i < top->count; ++i) {
            const std::uint64_t keyRef = *ref(top->body, i);
            // Keys come first, then values in the same order: with a count of 3, the key at index
            // 1 belongs to the value at index 4.
            const std::uint64_t valueRef = *ref(top->body, top->count + i);
            const auto value = strings_.find(valueRef);
            // A value of another kind keeps its key but has no text, so a caller can tell it from
            // a missing key.
            result.emplace(strings_.at(keyRef), value == strings_.end()
                                                    ? std::nullopt
                                                    : std::optional<std::string>(value->second));
        }
        return result;
    }

  private:
    // Open marks a container on the path now being walked, so meeting one again means a cycle;
    // done marks an object that may be shared freely.
    enum class Visit : std::uint8_t { unseen, open, done };

    // An object's marker decoded: its kind, its count (bytes, units or references) and where
    // its body starts.
    struct Object {
        std::uint8_t kind;
        // The marker's low half, as it stood before any longer count was read.
        std::uint8_t info;
        std::uint64_t count;
        std::uint64_t body;
    };

    std::span<const std::uint8_t> bytes_;
    std::uint64_t objectCount_ = 0;
    std::uint64_t topObject_ = 0;
    std::uint64_t tableOffset_ = 0;  // objects lie in [magic.size(), tableOffset_)
    // Bytes per entry of the offset table, 1 to 8.
    unsigned offsetSize_ = 0;
    // Bytes per object reference inside a container, 1 to 8.
    unsigned refSize_ = 0;
    std::vector<Visit> visits_;
    std::unordered_map<std::uint64_t, std::string> strings_;  // every string object, decoded

    // A big-endian unsigned number of `size` bytes at `at`, which the caller has bounded.
    std::uint64_t number(std::uint64_t at, unsigned size) const {
        // The bytes 01 02 give 1 << 8 | 2 = 258. Eight bytes fill the result exactly, so no size
        // in use overflows.
        std::uint64_t value = 0;
        for (unsigned i = 0; i < size; ++i) value = value << 8 | bytes_[at + i];
        return value;
    }

    // True when [at, at + count * unit) lies within the object area.
    bool within(std::uint64_t at, std::uint64_t count, std::uint64_t unit) const {
        // Without this test the unsigned subtraction below would wrap round to a huge room.
        if (at > tableOffset_) return false;
        // Dividing the room avoids an overflow in count * unit. From offset 10 to a table at 20,
        // units of 4 give 10 / 4 = 2, so a count of 3 is refused.
        return count <= (tableOffset_ - at) / unit;
    }

    bool readTrailer() {
        const std::uint64_t size = bytes_.size();
        // The smallest file has the header, one object byte, one table byte and the trailer: 8 + 1
        // + 1 + 32 = 42 bytes.
        if (size > maxPlistBytes || size < magic.size() + trailerSize + 2) return false;
        if (std::memcmp(bytes_.data(), magic.data(), magic.size()) != 0) return false;
        const std::uint64_t trailer = size - trailerSize;
        // Five unused bytes and the sort version come first.
        offsetSize_ = bytes_[trailer + 6];
        refSize_ = bytes_[trailer + 7];
        objectCount_ = number(trailer + 8, 8);
        topObject_ = number(trailer + 16, 8);
        tableOffset_ = number(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
        if (objectCount_ == 0 || topObject_ >= objectCount_) return false;
        // At least one object byte before the table, and the whole table before the trailer.
        if (tableOffset_ <= magic.size() || tableOffset_ >= trailer) return false;
        // Keeps each table entry readable for an index below the count. A table at 60 with the
        // trailer at 100 and 2-byte entries allows at most 20 objects.
        return objectCount_ <= (trailer - tableOffset_) / offsetSize_;
    }

    // Reads one reference of a container whose body object() has already bounded; the index must
    // be below its number of references. A result is a valid index into visits_ and the offset
    // table.
    std::optional<std::uint64_t> ref(std::uint64_t body, std::uint64_t index) const {
        const std::uint64_t value = number(body + index * refSize_, refSize_);
        if (value >= objectCount_) return std::nullopt;
        return value;
    }

    // The object's marker and count, bounded against the object area; nothing when they do not
    // fit or the marker is not one of the format's.
    std::optional<Object> object(std::uint64_t index) const {
        // The index must be below objectCount_, or this would read outside the table.
        const std::uint64_t at = number(tableOffset_ + index * offsetSize_, offsetSize_);
        if (at < magic.size() || at >= tableOffset_) return std::nullopt;
        // A marker of 0x5F splits into kind 5, an ASCII string, and info 15, which says that the
        // count follows separately.
        Object o{static_cast<std::uint8_t>(bytes_[at] >> 4),
                 static_cast<std::uint8_t>(bytes_[at] & 0xF), 0, at + 1};
        switch (o.kind) {
            case simple:
                if (o.info != 0x8 && o.info != 0x9) return std::nullopt;
                return o;
            case integer:
                if (o.info > 4) return std::nullopt;
                // The low half is a power of two: 3 means 1 << 3 = 8 bytes. Numbers are only
                // bounded here, their values are never decoded.
                o.count = std::uint64_t{1} << o.info;
                break;
            case real:
                if (o.info != 2 && o.info != 3) return std::nullopt;
                o.count = std::uint64_t{1} << o.info;
                break;
            case date:
                if (o.info != 3) return std::nullopt;
                o.count = 8;
                break;
            case uid:
                // Stored as one less than the length, so 0 means one byte.
                o.count = o.info + 1u;
                break;
            case data:
            case asciiString:
            case unicodeString:
            case array:
            case set:
            case dictionary:
                if (!readCount(o)) return std::nullopt;
                break;
            default:
                return std::nullopt;
        }
        // Checked after readCount(), which may have moved the body. An empty body may end exactly
        // at the table.
        if (!within(o.body, o.count, unitOf(o.kind))) return std::nullopt;
        return o;
    }

    // Bytes taken by one counted item; a dictionary's item is a key reference and a value
    // reference together.
    std::uint64_t unitOf(std::uint8_t kind) const {
        switch (kind) {
            case unicodeString:
                return 2;
            case array:
            case set:
                return refSize_;
            case dictionary:
                return 2 * std::uint64_t{refSize_};
            default:
                return 1;
        }
    }

    // A count of 15 or more follows the marker as an integer object of 1 to 8 bytes.
    bool readCount(Object& o) const {
        if (o.info != 0xF) {
            o.count = o.info;
            return true;
        }
        if (!within(o.body, 1, 1)) return false;
        const std::uint8_t marker = bytes_[o.body];
        // The low half may be 0 to 3, for 1, 2, 4 or 8 bytes.
        if (marker >> 4 != integer || (marker & 0xF) > 3) return false;
        const unsigned size = 1u << (marker & 0xF);
        if (!within(o.body + 1, size, 1)) return false;
        o.count = number(o.body + 1, size);
        // Steps over the integer's marker and digits. For 5F 10 14 at offset 8 the body starts as
        // 9, the count is 0x14 = 20, and the body becomes 9 + 1 + 1 = 11.
        o.body += 1 + size;
        return true;
    }

    // Checks the object and everything it holds, once each.
    bool check(std::uint64_t index, int depth) {
        Visit& visit = visits_[static_cast<std::size_t>(index)];
        if (visit == Visit::done) return true;
        if (visit == Visit::open) return false;  // it holds itself
        const auto o = object(index);
        if (!o) return false;
        switch (o->kind) {
            case asciiString:
            case unicodeString: {
                auto text = o->kind == asciiString ? ascii(*o) : unicode(*o);
                if (!text) return false;
                strings_.emplace(index, std::move(*text));
                break;
            }
            case array:
            case set:
            case dictionary: {
                // Bounds the recursion, so deep nesting cannot exhaust the stack.
                if (depth >= maxPlistDepth) return false;
                visit = Visit::open;
                if (!checkContainer(*o, depth)) return false;
                break;
            }
            default:
                break;
        }
        visits_[static_cast<std::size_t>(index)] = Visit::done;
        return true;
    }

    bool checkContainer(const Object& o, int depth) {
        // Doubling cannot overflow, as object() has bounded the count by the bytes its references
        // take.
        const std::uint64_t refs = o.kind == dictionary ? 2 * o.count : o.count;
        // The views point into strings_, whose elements stay in place when later insertions rehash
        // the map.
        std::unordered_set<std::string_view> keys;
        for (std::uint64_t i = 0; i < refs; ++i) {
            const auto held = ref(o.body, i);
            if (!held || !check(*held, depth + 1)) return false;
            if (o.kind == dictionary && i < o.count) {
                const auto key = strings_.find(*held);
                if (key == strings_.end()) return false;  // keys are strings
                // Keys are compared by text, so two separate objects that spell the same key are
                // refused too.
                if (!keys.insert(key->second).second) return false;
            }
        }
        return true;
    }

    std::optional<std::string> ascii(const Object& o) const {
        std::string text(reinterpret_cast<const char*>(bytes_.data() + o.body),
                         static_cast<std::size_t>(o.count));
        // With zero and high-bit bytes refused, the text is already valid UTF-8 and needs no
        // conversion.
        if (std::any_of(text.begin(), text.end(), [](char c) { return c == 0 || (c & 0x80); }))
            return std::nullopt;
        return text;
    }

    // UTF-16 big-endian units to UTF-8; unpaired surrogates are not text.
    std::optional<std::string> unicode(const Object& o) const {
        std::string text;
        text.reserve(static_cast<std::size_t>(o.count));
        for (std::uint64_t i = 0; i < o.count; ++i) {
            std::uint32_t c = static_cast<std::uint32_t>(number(o.body + 2 * i, 2));
            // A low surrogate is valid only after a high one, and that case consumes it below.
            if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
            if (c >= 0xD800 && c <= 0xDBFF) {
                // Moves on to the pair's second unit, and refuses a string that ends after the
                // first.
                if (++i == o.count) return std::nullopt;
                const auto low = static_cast<std::uint32_t>(number(o.body + 2 * i, 2));
                if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes the
                // four-byte branch below.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            }
            if (c == 0) return std::nullopt;
            if (c < 0x80) {
                text += static_cast<char>(c);
            } else if (c < 0x800) {
                // U+00E9 becomes C3 A9: the top bits 3 go in the first byte, the low six bits 0x29
                // in the second.
                text += static_cast<char>(0xC0 | c >> 6);
                text += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                text += static_cast<char>(0xE0 | c >> 12);
                text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
                text += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                text += static_cast<char>(0xF0 | c >> 18);
                text += static_cast<char>(0x80 | (c >> 12 & 0x3F));
                text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
                text += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return text;
    }
};

}  // namespace

std::optional<PlistDictionary> parseBinaryPlist(std::span<const std::uint8_t> bytes) {
    return Reader(bytes).read();
}

std::optional<PlistDictionary> parsePlist(std::span<const std::uint8_t> bytes) {
    // The size is tested first so that memcmp never reads past a short or empty input.
    if (bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0)
        return parseBinaryPlist(bytes);
    return parseXmlPlist({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace pralo::macsim
