// The identity walked by hand. DCMTK builds an object per element and takes its dictionary lock
// and option mutexes for each; a plain header needs none of that. The walk takes only what it can
// prove DCMTK reads the same way (the rules below follow DCMTK's own parse, one by one) and
// declines the rest, so readDicomIdentity's answer does not depend on which reader gave it.

#include "dicom/DicomWalk.hpp"

// clang-format off
#include <dcmtk/config/osconfig.h>  // must come before any other DCMTK header
// clang-format on
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// The walk repeats the reading rules of this DCMTK release (which VRs carry a 4-byte length, how
// the dictionary's VR changes an implicit-VR read, where its parse stops, its dictionary's
// locking), and the parse beside it hooks how the reader inserts elements. A release that reads
// one of these differently would let the two readers answer differently for the same file: the
// build stops here until the rules are checked against the new release (the differential table
// in DicomIdentityTest and a long run of the dicom-identity fuzz target, which also checks that
// the walk never refuses what DCMTK accepts) and this number moves.
static_assert(PACKAGE_VERSION_NUMBER == 367,
              "DCMTK is not 3.6.7: check the identity walk's rules against it before building");

namespace pralo::detail {

namespace {

// How far the walk looks for the stop; real headers end well within it. Within this reach DCMTK
// stays far inside the bounds its own parse is held to (stream reads, nesting, maxIdentityBytes),
// so a file the walk answers for is one DCMTK reads to the stop as well.
constexpr std::size_t reachBytes = std::size_t{64} << 10;
constexpr int deepestNesting = 8;  // sequences within sequences
constexpr std::size_t longestUid = 64;
constexpr std::uint32_t undefinedLength = 0xFFFFFFFF;

constexpr std::uint32_t metaGroupLengthTag = 0x00020000;
constexpr std::uint32_t metaVersionTag = 0x00020001;
constexpr std::uint32_t metaSopInstanceTag = 0x00020003;
constexpr std::uint32_t transferSyntaxTag = 0x00020010;
constexpr std::uint32_t sopInstanceTag = 0x00080018;
constexpr std::uint32_t studyInstanceTag = 0x0020000D;
constexpr std::uint32_t seriesInstanceTag = 0x0020000E;
constexpr std::uint32_t stopTag = 0x0020000F;  // DCMTK's parse stops at the first tag from here
constexpr std::uint32_t itemTag = 0xFFFEE000;
constexpr std::uint32_t itemEndTag = 0xFFFEE00D;
constexpr std::uint32_t sequenceEndTag = 0xFFFEE0DD;
constexpr std::uint32_t pixelDataTag = 0x7FE00010;
constexpr std::uint32_t voiLutSequenceTag = 0x00283010;

constexpr std::string_view explicitLittleEndian = "1.2.840.10008.1.2.1";
constexpr std::string_view implicitLittleEndian = "1.2.840.10008.1.2";

std::uint16_t le16(const char* at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(at[0]) |
                                      static_cast<unsigned char>(at[1]) << 8);
}
std::uint32_t le32(const char* at) {
    return static_cast<std::uint32_t>(le16(at)) | static_cast<std::uint32_t>(le16(at + 2)) << 16;
}
constexpr std::uint16_t groupOf(std::uint32_t tag) {
    return static_cast<std::uint16_t>(tag >> 16);
}

// Tags the data dictionary gives a VR that changes how DCMTK reads them, as it stood at the first
// call. The connector never reloads it; a test that reloads the bare skeleton leaves DCMTK knowing
// fewer sequences, whose values it then reads as bytes: the same identity where the walk answers.
class TagSet {
  public:
    void add(const DcmDictEntry& entry) {
        if (entry.isRepeating())
            ranges_.push_back({entry.getGroup(), entry.getUpperGroup(), entry.getElement(),
                               entry.getUpperElement()});
        else
            tags_.push_back(static_cast<std::uint32_t>(entry.getGroup()) << 16 |
                            entry.getElement());
    }
    void seal() { std::sort(tags_.begin(), tags_.end()); }

    bool has(std::uint32_t tag) const {
        if (tags_.empty() && ranges_.empty()) return false;  // withoutVr's usual answer
        if (std::binary_search(tags_.begin(), tags_.end(), tag)) return true;
        const auto group = groupOf(tag), element = static_cast<std::uint16_t>(tag);
        return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
            return r.group0 <= group && group <= r.group1 && r.element0 <= element &&
                   element <= r.element1;
        });
    }

  private:
    struct Range {
        std::uint16_t group0, group1, element0, element1;
    };
    std::vector<std::uint32_t> tags_;
    std::vector<Range> ranges_;
};

struct Dictionary {
    TagSet sequences;  // implicit VR: DCMTK reads their value as items
    TagSet withoutVr;  // explicit VR: DCMTK reads no VR for them (outside group FFFE: none known)
};

const Dictionary& dictionary() {
    static const Dictionary built = [] {
        Dictionary d;
        // Its iterators are only offered on the writable dictionary; nothing is changed.
        DcmDataDictionary& dict = dcmDataDict.wrlock();
        const auto note = [&d](const DcmDictEntry* entry) {
            // Private tags: the walk declines them in implicit VR, and explicit VR says their VR.
            if (entry == nullptr || entry->getPrivateCreator() != nullptr) return;
            if (entry->getEVR() == EVR_SQ) d.sequences.add(*entry);
            if (entry->getEVR() == EVR_na && entry->getGroup() != 0xFFFE) d.withoutVr.add(*entry);
        };
        for (auto it = dict.normalBegin(); it != dict.normalEnd(); ++it) note(*it);
        for (auto it = dict.repeatingBegin(); it != dict.repeatingEnd(); ++it) note(*it);
        dcmDataDict.wrunlock();
        d.sequences.seal();
        d.withoutVr.seal();
        return d;
    }();
    return built;
}

// Whether an explicit VR's length takes 4 bytes after 2 reserved ones; absent for a VR the walk
// does not take: one DCMTK does not know as standard, UN (whose value DCMTK may read as a
// sequence in implicit VR) and OV, SV and UV (which DCMTK versions read differently).
constexpr std::uint16_t vr(char a, char b) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(a) << 8 |
                                      static_cast<unsigned char>(b));
}
std::optional<bool> longLength(const char* at) {
    // clang-format off
    switch (vr(at[0], at[1])) {
        case vr('A', 'E'): case vr('A', 'S'): case vr('A', 'T'): case vr('C', 'S'):
        case vr('D', 'A'): case vr('D', 'S'): case vr('D', 'T'): case vr('F', 'D'):
        case vr('F', 'L'): case vr('I', 'S'): case vr('L', 'O'): case vr('L', 'T'):
        case vr('P', 'N'): case vr('S', 'H'): case vr('S', 'L'): case vr('S', 'S'):
        case vr('S', 'T'): case vr('T', 'M'): case vr('U', 'I'): case vr('U', 'L'):
        case vr('U', 'S'):
            return false;
        case vr('O', 'B'): case vr('O', 'D'): case vr('O', 'F'): case vr('O', 'L'):
        case vr('O', 'W'): case vr('S', 'Q'): case vr('U', 'C'): case vr('U', 'R'):
        case vr('U', 'T'):
            return true;
        default:
            return std::nullopt;
    }
    // clang-format on
}

struct Element {
    std::uint32_t tag = 0;
    std::uint16_t vr = 0;  // explicit VR only
    std::uint32_t length = 0;
    std::size_t value = 0;  // where the value starts
    bool sequence = false;
};

class Walk {
  public:
    Walk(std::string_view bytes, bool explicitVr)
        : bytes_(bytes), explicitVr_(explicitVr), dictionary_(dictionary()) {}

    // The header at `at`, which must lie before `end`, as DCMTK reads it; false when it does not
    // fit or its VR is one the walk does not take.
    bool header(std::size_t at, std::size_t end, Element& e) const {
        if (end - at < 8) return false;
        const char* p = bytes_.data() + at;
        e.tag = static_cast<std::uint32_t>(le16(p)) << 16 | le16(p + 2);
        e.vr = 0;
        e.sequence = false;
        if (groupOf(e.tag) == 0xFFFE) {  // items and delimiters carry no VR in either syntax
            e.length = le32(p + 4);
            e.value = at + 8;
            return true;
        }
        if (!explicitVr_) {
            e.length = le32(p + 4);
            e.value = at + 8;
            e.sequence = dictionary_.sequences.has(e.tag);
            return true;
        }
        if (dictionary_.withoutVr.has(e.tag)) return false;
        const auto longForm = longLength(p + 4);
        if (!longForm) return false;
        e.vr = vr(p[4], p[5]);
        e.sequence = e.vr == vr('S', 'Q');
        if (!*longForm) {
            e.length = le16(p + 6);
            e.value = at + 8;
            return true;
        }
        if (end - at < 12) return false;
        e.length = le32(p + 8);
        e.value = at + 12;
        return true;
    }

    // Whether DCMTK reads element `e` (its header read) as the walk does, its value aside: false
    // to decline.
    bool plain(const Element& e, int depth) const {
        const std::uint16_t group = groupOf(e.tag);
        // Meta, command and directory groups and stray delimiters; in implicit VR, private tags
        // (DCMTK takes their VR from its private dictionary).
        if (group < 0x0008 || group == 0xFFFE || (!explicitVr_ && group % 2 != 0)) return false;
        // Elements DCMTK makes special objects of. Pixel data of a defined length at the top level
        // (past the stop) it reads as plain bytes.
        if (e.tag == pixelDataTag)
            return depth == 0 && e.length != undefinedLength && e.length % 2 == 0 &&
                   (!explicitVr_ || e.vr == vr('O', 'B') || e.vr == vr('O', 'W'));
        if (((group & 0xFF01) == 0x6000 && (e.tag & 0xFFFF) == 0x3000) ||
            (e.tag == voiLutSequenceTag && !e.sequence))
            return false;
        if ((e.tag & 0xFFFF) == 0 && (e.length != 4 || (explicitVr_ && e.vr != vr('U', 'L'))))
            return false;  // a group length that is not one
        if (e.length == undefinedLength) return e.sequence;
        return e.length % 2 == 0;
    }

    // Checks element `e` (its header read, ending by `end`) and its value, walking a sequence's
    // items; `next` is where the following element starts. False to decline.
    bool element(const Element& e, std::size_t end, int depth, std::size_t& next) const {
        if (!plain(e, depth)) return false;
        if (e.length == undefinedLength) return items(e.value, end, true, depth + 1, next);
        if (e.length > end - e.value) return false;
        next = e.value + e.length;
        if (!e.sequence) return true;
        std::size_t after = 0;
        return items(e.value, next, false, depth + 1, after);
    }

    // The value of a UID element, as DCMTK's reader takes it: 1 to 64 bytes less their trailing
    // NUL and space padding, nothing left being none.
    std::optional<std::string_view> uid(const Element& e) const {
        if (explicitVr_ && e.vr != vr('U', 'I')) return std::nullopt;
        if (e.length == 0 || e.length > longestUid || e.length % 2 != 0 ||
            e.length > bytes_.size() - e.value)
            return std::nullopt;
        std::string_view value = bytes_.substr(e.value, e.length);
        while (!value.empty() && (value.back() == '\0' || value.back() == ' '))
            value.remove_suffix(1);
        if (value.empty()) return std::nullopt;
        return value;
    }

  private:
    // The items of a sequence whose value starts at `at`: up to `end` for a defined length, up to
    // its delimiter (before `end`) otherwise.
    bool items(std::size_t at, std::size_t end, bool undefined, int depth,
               std::size_t& next) const {
        if (depth > deepestNesting) return false;
        std::size_t pos = at;
        for (;;) {
            if (!undefined && pos == end) {
                next = pos;
                return true;
            }
            Element item;
            if (!header(pos, end, item)) return false;
            if (undefined && item.tag == sequenceEndTag) {
                next = item.value;
                return item.length == 0;
            }
            if (item.tag != itemTag) return false;
            if (item.length == undefinedLength) {
                if (!content(item.value, end, true, depth, pos)) return false;
            } else {
                if (item.length % 2 != 0 || item.length > end - item.value) return false;
                if (!content(item.value, item.value + item.length, false, depth, pos)) return false;
            }
        }
    }

    // The elements of an item, as items() does for the items of a sequence.
    bool content(std::size_t at, std::size_t end, bool undefined, int depth,
                 std::size_t& next) const {
        std::size_t pos = at;
        std::uint32_t previous = 0;
        for (;;) {
            if (!undefined && pos == end) {
                next = pos;
                return true;
            }
            Element e;
            if (!header(pos, end, e)) return false;
            if (e.tag == itemEndTag && undefined) {
                next = e.value;
                return e.length == 0;
            }
            if (e.tag <= previous) return false;  // out of order, or twice
            previous = e.tag;
            if (!element(e, end, depth, pos)) return false;
        }
    }

    std::string_view bytes_;
    bool explicitVr_;
    const Dictionary& dictionary_;
};

// The top level as every reader reads it: the walk above follows DCMTK, this one follows no
// reader in particular. It steps only over what every reader steps over alike (known VRs, values
// within the file, sequences and items that fit exactly, encapsulated fragments), and takes
// anything else as trailing bytes. Those are padding unless they hold one of the four tags: a
// reader that goes on through them its own way (pydicom reads a VR it does not know as implicit,
// and goes on past zeros and stray items; a value cut by the end is kept cut) could meet a second
// copy there, where one that stops would not. The walk above hands it the rest past the stop;
// DCMTK's parse is held to all of it, from the file meta information on.

constexpr std::uint64_t mostHeaders = std::uint64_t{1} << 20;  // a million: far past real files
constexpr int deepestRestNesting = 32;
constexpr std::size_t windowBytes = std::size_t{64} << 10;  // what one pread asks for
constexpr std::size_t afterJumpBytes = std::size_t{4} << 10;

// The source read forward through a window, `memory` in place.
class Cursor {
  public:
    Cursor(std::string_view memory, std::uint64_t at, ByteSource& source)
        : memory_(memory),
          source_(source),
          pos_(at),
          sourceAt_(at),
          size_(source.size()),
          whole_(size_ == memory.size()) {}

    std::uint64_t pos() const { return pos_; }
    bool failed() const { return source_.failed(); }

    // The next `n` bytes (at most windowBytes), fewer at the end of the file.
    std::string_view peek(std::size_t n) {
        if (pos_ + n <= memory_.size()) return memory_.substr(pos_, n);
        if (whole_) return pos_ < memory_.size() ? memory_.substr(pos_) : std::string_view();
        const std::uint64_t windowStart = sourceAt_ - filled_;
        if (filled_ > 0 && pos_ >= windowStart && pos_ + n <= sourceAt_)
            return {window_.get() + (pos_ - windowStart), n};
        if (ended_ && pos_ >= windowStart) {
            if (pos_ >= sourceAt_) return {};
            return {window_.get() + (pos_ - windowStart),
                    static_cast<std::size_t>(sourceAt_ - pos_)};
        }
        if (size_ && pos_ >= *size_) return {};
        if (!window_) window_.reset(new char[windowBytes]);  // uninitialised: it is read into
        std::size_t kept = 0;
        if (filled_ > 0 && pos_ >= windowStart && pos_ < sourceAt_) {
            kept = static_cast<std::size_t>(sourceAt_ - pos_);
            std::memmove(window_.get(), window_.get() + (pos_ - windowStart), kept);
        } else if (pos_ < memory_.size()) {
            kept = static_cast<std::size_t>(memory_.size() - pos_);
            std::memcpy(window_.get(), memory_.data() + pos_, kept);
            if (!moveSource(memory_.size())) return {window_.get(), kept};
        } else if (!moveSource(pos_)) {
            return {};
        }
        // Past a long value the next header is often alone (a fragment, the next frame's): a
        // small read first, the full window once reading goes on from there.
        const std::size_t want = std::max(n, jumped_ ? afterJumpBytes : windowBytes);
        jumped_ = false;
        const std::size_t got = source_.read(window_.get() + kept, want - kept);
        sourceAt_ += got;
        filled_ = kept + got;
        ended_ = got < want - kept;  // the end, or a failure
        return {window_.get(), std::min(n, filled_)};
    }

    // Moves `n` bytes on: false when the end of the file comes first.
    bool advance(std::uint64_t n) {
        pos_ += n;
        if (pos_ <= memory_.size() || (filled_ > 0 && pos_ <= sourceAt_)) return true;
        if (whole_) return false;
        if (ended_) return false;
        jumped_ = pos_ - sourceAt_ >= windowBytes;
        return moveSource(pos_);
    }

    // Back to `at`, which may lie behind: the file can, an inflated stream cannot.
    bool rewind(std::uint64_t at) {
        pos_ = at;
        if (whole_ || at < memory_.size() || (filled_ > 0 && at >= sourceAt_ - filled_))
            return true;
        return moveSource(at);
    }

  private:
    bool moveSource(std::uint64_t to) {
        filled_ = 0;
        ended_ = false;
        if (!source_.seek(to)) {
            ended_ = true;
            sourceAt_ = to;
            return false;
        }
        sourceAt_ = to;
        return true;
    }

    std::string_view memory_;
    ByteSource& source_;
    std::uint64_t pos_;
    std::uint64_t sourceAt_;  // where the source stands: the window ends there
    std::unique_ptr<char[]> window_;
    std::size_t filled_ = 0;
    bool ended_ = false;
    std::optional<std::uint64_t> size_;
    bool whole_;  // `memory` is all there is: the source is never asked
    bool jumped_ = false;
};

// The long-length VRs every reader agrees on (UN included: its length is 4 bytes everywhere);
// OV, SV and UV are read with a 2-byte length by some readers and are not stepped over.
std::optional<bool> restLongLength(const char* at) {
    if (vr(at[0], at[1]) == vr('U', 'N')) return true;
    return longLength(at);
}

// The VRs whose value every reader takes as the text the file holds (UN: as the dictionary's UI).
bool text(std::uint16_t code) {
    // clang-format off
    switch (code) {
        case vr('U', 'I'): case vr('L', 'O'): case vr('S', 'H'): case vr('C', 'S'):
        case vr('A', 'E'): case vr('L', 'T'): case vr('S', 'T'): case vr('U', 'T'):
        case vr('U', 'C'): case vr('U', 'N'):
            return true;
        default:
            return false;
    }
    // clang-format on
}

class Reading {
  public:
    Reading(Cursor& cursor, Encoding encoding, const Dictionary& dictionary)
        : cursor_(cursor), encoding_(encoding), dictionary_(dictionary) {}

    // The file meta information from the cursor on: group 0002 up to the first other group, in
    // the encoding its first element shows, as every reader steps through it.
    MetaAsRead meta() {
        MetaAsRead read;
        std::string_view first = cursor_.peek(6);
        if (first.size() < 6) return read;
        encoding_ = {looksExplicit(first.data() + 4), false};
        std::uint32_t previous = 0;
        for (;;) {
            const std::uint64_t start = cursor_.pos();
            const std::string_view g = cursor_.peek(2);
            if (g.size() < 2 || u16(g.data()) != 0x0002) {
                read.datasetStart = start;
                read.last = previous;
                read.ok = previous != 0 && !cursor_.failed();
                return read;
            }
            Element e;
            std::size_t size = 0;
            if (!header(e, size) || e.length == undefinedLength || e.sequence) return read;
            if (previous != 0 && e.tag <= previous) return read;
            previous = e.tag;
            if (!cursor_.advance(size)) return read;
            if (e.tag == metaSopInstanceTag) read.sop = value(e);
            if (e.tag == transferSyntaxTag) read.syntax = value(e);
            if (!cursor_.advance(e.length)) return read;
        }
    }

    // The dataset's top level from the cursor on (its start when `first`), after `previous`, to
    // the end of the file.
    TopLevelAsRead dataset(std::uint32_t previous, bool first) {
        TopLevelAsRead read;
        if (first) {
            // pydicom takes the encoding from the first element's look.
            const std::string_view start = cursor_.peek(6);
            if (start.size() == 6 && looksExplicit(start.data() + 4) != encoding_.explicitVr)
                return read;
        }
        bool stopped = false;
        const auto tail = [&](std::uint64_t start) {
            if (!stopped) read.stopAt = start;
            read.holds = !bounded_ && padding(start);
            return read;
        };
        for (;;) {
            const std::uint64_t start = cursor_.pos();
            if (cursor_.peek(1).empty()) {  // the file ends here
                if (!stopped) read.stopAt = start;
                read.holds = !cursor_.failed();
                return read;
            }
            Element e;
            std::size_t size = 0;
            if (!header(e, size)) return tail(start);
            const std::uint16_t group = groupOf(e.tag);
            if (group == 0x0000 || group == 0xFFFE) return tail(start);
            if (e.tag <= previous) return read;
            previous = e.tag;
            if (!stopped && e.tag >= stopTag) {
                stopped = true;
                read.stopAt = start;
            }
            if (!cursor_.advance(size)) return tail(start);
            if (e.tag == sopInstanceTag) read.sop = value(e);
            if (e.tag == studyInstanceTag) read.study = value(e);
            if (e.tag == seriesInstanceTag) read.series = value(e);
            if (!step(e, 0)) return tail(start);
        }
    }

  private:
    std::uint16_t u16(const char* p) const {
        const auto a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[1]);
        return static_cast<std::uint16_t>(encoding_.bigEndian ? a << 8 | b : b << 8 | a);
    }
    std::uint32_t u32(const char* p) const {
        const std::uint32_t a = u16(p), b = u16(p + 2);
        return encoding_.bigEndian ? a << 16 | b : b << 16 | a;
    }
    std::uint32_t tagAt(const char* p) const {
        return static_cast<std::uint32_t>(u16(p)) << 16 | u16(p + 2);
    }

    // The element header at the cursor, left unread; false when none can be read there the way
    // every reader does.
    bool header(Element& e, std::size_t& size) {
        if (++headers_ > mostHeaders) {
            bounded_ = true;
            return false;
        }
        std::string_view h = cursor_.peek(8);
        if (h.size() < 8) return false;
        e.tag = tagAt(h.data());
        e.vr = 0;
        e.sequence = false;
        size = 8;
        if (groupOf(e.tag) == 0xFFFE || !encoding_.explicitVr) {
            e.length = u32(h.data() + 4);
            if (!encoding_.explicitVr && groupOf(e.tag) != 0xFFFE)
                e.sequence = groupOf(e.tag) % 2 == 0 && dictionary_.sequences.has(e.tag);
            return true;
        }
        const auto longForm = restLongLength(h.data() + 4);
        if (!longForm) return false;
        e.vr = vr(h[4], h[5]);
        e.sequence = e.vr == vr('S', 'Q');
        if (!*longForm) {
            e.length = u16(h.data() + 6);
            return true;
        }
        h = cursor_.peek(12);
        if (h.size() < 12) return false;
        e.length = u32(h.data() + 8);
        size = 12;
        return true;
    }

    // A UID's value at the cursor, as readers take it: 1 to 64 bytes less their trailing NUL and
    // space padding; absent for anything else.
    std::optional<std::string> value(const Element& e) {
        if (e.length == 0 || e.length > longestUid) return std::nullopt;
        // Readers turn other VRs' bytes into numbers or binary values, not the UID's text.
        if (encoding_.explicitVr && !text(e.vr)) return std::nullopt;
        std::string_view bytes = cursor_.peek(e.length);
        if (bytes.size() != e.length) return std::nullopt;
        while (!bytes.empty() && (bytes.back() == '\0' || bytes.back() == ' '))
            bytes.remove_suffix(1);
        if (bytes.empty()) return std::nullopt;
        return std::string(bytes);
    }

    // Steps over the value of `e`, its header read: false where it cannot.
    bool step(const Element& e, int depth) {
        if (e.length == undefinedLength) {
            if (e.sequence) return items(depth + 1, std::nullopt, false);
            if (e.tag == pixelDataTag && depth == 0 &&
                (!encoding_.explicitVr || e.vr == vr('O', 'B') || e.vr == vr('O', 'W')))
                return items(depth + 1, std::nullopt, true);
            return false;  // UN and private tags of undefined length: readers differ
        }
        if (!e.sequence) return cursor_.advance(e.length);
        return items(depth + 1, cursor_.pos() + e.length, false);
    }

    // Items up to `end` (a defined length) or their sequence delimiter; fragments are stepped
    // over, other items walked element by element.
    bool items(int depth, std::optional<std::uint64_t> end, bool fragments) {
        if (depth > deepestRestNesting) return false;
        for (;;) {
            if (end && cursor_.pos() >= *end) return cursor_.pos() == *end;
            Element item;
            std::size_t size = 0;
            if (!header(item, size)) return false;
            if (!end && item.tag == sequenceEndTag) return item.length == 0 && cursor_.advance(8);
            if (item.tag != itemTag || !cursor_.advance(8)) return false;
            if (fragments) {
                if (item.length == undefinedLength || !cursor_.advance(item.length)) return false;
            } else if (item.length == undefinedLength) {
                if (!content(depth, std::nullopt)) return false;
            } else if (!content(depth, cursor_.pos() + item.length)) {
                return false;
            }
        }
    }

    bool content(int depth, std::optional<std::uint64_t> end) {
        for (;;) {
            if (end && cursor_.pos() >= *end) return cursor_.pos() == *end;
            Element e;
            std::size_t size = 0;
            if (!header(e, size)) return false;
            if (!end && e.tag == itemEndTag) return e.length == 0 && cursor_.advance(8);
            if (groupOf(e.tag) == 0xFFFE || !cursor_.advance(size) || !step(e, depth)) return false;
        }
    }

    // Trailing bytes from `start`: padding, unless one of the four tags is in them anywhere.
    bool padding(std::uint64_t start) {
        if (cursor_.failed() || !cursor_.rewind(start)) return false;
        std::uint32_t tags[4];
        const std::uint32_t wanted[] = {metaSopInstanceTag, sopInstanceTag, studyInstanceTag,
                                        seriesInstanceTag};
        for (int i = 0; i < 4; ++i) {
            const std::uint16_t g = groupOf(wanted[i]), n = static_cast<std::uint16_t>(wanted[i]);
            // The four bytes as they stand in the file, read as one big-endian word.
            tags[i] = encoding_.bigEndian
                          ? wanted[i]
                          : static_cast<std::uint32_t>((g & 0xFF) << 24 | (g >> 8) << 16 |
                                                       (n & 0xFF) << 8 | n >> 8);
        }
        std::uint32_t word = 0;
        std::uint64_t seen = 0;
        for (;;) {
            const std::string_view bytes = cursor_.peek(windowBytes);
            if (bytes.empty()) return !cursor_.failed();
            for (const char c : bytes) {
                word = word << 8 | static_cast<unsigned char>(c);
                if (++seen >= 4 &&
                    (word == tags[0] || word == tags[1] || word == tags[2] || word == tags[3]))
                    return false;
            }
            if (!cursor_.advance(bytes.size())) return !cursor_.failed();
        }
    }

    Cursor& cursor_;
    Encoding encoding_;
    const Dictionary& dictionary_;
    std::uint64_t headers_ = 0;
    bool bounded_ = false;
};

}  // namespace

FileBytes::FileBytes(std::string_view head, const File* rest, std::uint64_t at)
    : head_(head), rest_(rest), position_(at) {}

std::optional<std::uint64_t> FileBytes::size() {
    if (!sized_) {
        sized_ = true;
        size_ = head_.size();
        if (rest_ != nullptr) {
            if (const auto facts = rest_->facts())
                size_ = std::max<std::uint64_t>(*size_, facts->size);
            else
                size_.reset();
        }
    }
    return size_;
}

bool FileBytes::seek(std::uint64_t position) {
    const auto end = size();
    if (!end) failed_ = true;
    if (failed_) return false;
    position_ = std::min(position, *end);
    return position <= *end;
}

std::size_t FileBytes::read(char* out, std::size_t n) {
    const auto end = size();
    if (!end) failed_ = true;
    if (failed_) return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *end - std::min(position_, *end)));
    std::size_t done = 0;
    if (position_ < head_.size()) {
        done = std::min(n, static_cast<std::size_t>(head_.size() - position_));
        std::memcpy(out, head_.data() + position_, done);
        position_ += done;
    }
    while (done < n) {
        const auto got = rest_ != nullptr ? rest_->readAt(position_, out + done, n - done)
                                          : Result<std::size_t>(std::size_t{0});
        if (!got || *got == 0) {  // an error, or the file shrank under us
            failed_ = true;
            break;
        }
        done += *got;
        position_ += *got;
    }
    return done;
}

MetaAsRead readMetaAsEveryReader(std::string_view memory, ByteSource& file) {
    Cursor cursor(memory, dicomMarkedBytes, file);
    if (!file.seek(dicomMarkedBytes)) return {};
    return Reading(cursor, {}, dictionary()).meta();
}

TopLevelAsRead readTopLevel(std::string_view memory, std::uint64_t at, ByteSource& source,
                            std::uint32_t previous, Encoding encoding, bool datasetStart) {
    Cursor cursor(memory, at, source);
    return Reading(cursor, encoding, dictionary()).dataset(previous, datasetStart);
}

Walked readDicomIdentityWalked(std::string_view head, const File* rest) {
    (void)dictionary();  // taken at the first call, even one without a file (the launch's)
    const Walked declined, refused{std::nullopt, true};
    const std::string_view bytes = head.substr(0, std::min(head.size(), reachBytes));
    if (!hasDicomMarker(bytes)) return declined;
    // How long the file is, to know whether a dataset that ends within `head` ends the file.
    FileBytes file(head, rest, 0);
    const auto fileSize = file.size();
    if (!fileSize) return declined;
    const bool wholeFile = bytes.size() == *fileSize;

    // Tags must ascend through the file meta information and then the dataset, as one run. A tag
    // that does not is refused, but only once everything DCMTK reads up to it is known to be read
    // the same way, so that DCMTK's parse meets it too: in the meta, once the whole group is; in
    // the dataset, once the element itself is. Until then the walk may still decline.
    std::uint32_t previous = 0;

    // The file meta information: explicit VR little endian, group 0002 up to the first other
    // group. DCMTK tells the encoding from the first element, and stops where the group length
    // says when there is one: the walk takes a file only where both agree with what it reads.
    Walk meta(bytes, true);
    std::size_t pos = dicomMarkedBytes;
    std::optional<std::uint32_t> groupLength;
    std::size_t groupStart = pos;
    std::optional<std::string_view> metaSop, syntax;
    bool metaAscends = true;
    while (bytes.size() - pos >= 2 && le16(bytes.data() + pos) == 0x0002) {
        Element e;
        if (!meta.header(pos, bytes.size(), e)) return declined;
        if (pos == dicomMarkedBytes) {
            if (e.tag != metaGroupLengthTag && e.tag != metaVersionTag) return declined;
        } else if (e.tag == metaGroupLengthTag) {
            return declined;  // a group length not first: DCMTK may bound the group by either
        } else if (e.tag <= previous) {
            metaAscends = false;
        }
        previous = e.tag;
        if (e.sequence || e.length == undefinedLength || e.length % 2 != 0 ||
            e.length > bytes.size() - e.value)
            return declined;
        if (e.tag == metaGroupLengthTag) {
            if (e.vr != vr('U', 'L') || e.length != 4) return declined;
            groupLength = le32(bytes.data() + e.value);
            groupStart = e.value + 4;
        } else if (e.tag == metaSopInstanceTag) {
            if (!(metaSop = meta.uid(e))) return declined;
        } else if (e.tag == transferSyntaxTag) {
            if (!(syntax = meta.uid(e))) return declined;
        }
        pos = e.value + e.length;
    }
    if (!metaSop || !syntax) return declined;
    if (groupLength && *groupLength != pos - groupStart) return declined;
    // Without a group length DCMTK also goes on through a group that reads 0x0002 big endian.
    if (bytes.size() - pos < 2 || (bytes[pos] == 0 && bytes[pos + 1] == 2)) return declined;
    if (!metaAscends) return refused;

    bool explicitVr = true;
    if (*syntax == implicitLittleEndian)
        explicitVr = false;
    else if (*syntax != explicitLittleEndian)
        return declined;

    // pydicom goes by the first element's look rather than by the syntax: DCMTK's parse decides
    // (and refuses) where the two disagree.
    if (bytes.size() - pos >= 6 && looksExplicit(bytes.data() + pos + 4) != explicitVr)
        return declined;

    // The dataset's top level, up to the stop.
    Walk data(bytes, explicitVr);
    std::optional<std::string_view> sop, study, series;
    for (;;) {
        if (pos == bytes.size()) {
            if (!wholeFile) return declined;
            break;  // the file ends before the stop: DCMTK ends its parse there too
        }
        // Past the series UID, what comes is the rest's to read: an element from the stop on, or
        // trailing bytes (a header the head cuts is the descriptor's to tell).
        const bool all = sop && study && series;
        Element e;
        if (!data.header(pos, bytes.size(), e)) {
            if (!all || (bytes.size() - pos < 12 && !wholeFile)) return declined;
            break;
        }
        const std::uint16_t group = groupOf(e.tag);
        if (group == 0x0000 || group == 0xFFFE) {
            if (!all) return declined;
            break;
        }
        if (e.tag >= stopTag) break;
        std::size_t next = 0;
        if (!data.element(e, bytes.size(), 0, next)) return declined;
        if (e.tag <= previous) return refused;
        previous = e.tag;
        if (e.tag == sopInstanceTag && !(sop = data.uid(e))) return declined;
        if (e.tag == studyInstanceTag && !(study = data.uid(e))) return declined;
        if (e.tag == seriesInstanceTag && !(series = data.uid(e))) return declined;
        pos = next;
    }
    if (!sop || !study || !series) return declined;

    // On from the stop to the end of the file, for the order of the top level alone.
    if (!file.seek(pos) ||
        !readTopLevel(head, pos, file, previous, {explicitVr, false}, false).holds)
        return refused;
    return {DicomIdentity{std::string(*metaSop), std::string(*sop), std::string(*series),
                          std::string(*study)},
            false};
}

}  // namespace pralo::detail
