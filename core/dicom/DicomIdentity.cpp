#include "dicom/DicomIdentity.hpp"

#include "dicom/DicomWalk.hpp"

// clang-format off
#include <dcmtk/config/osconfig.h>  // must come before any other DCMTK header
// clang-format on
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace pralo {

namespace {

// A UID is at most 64 characters; longer values (and every bulk value) are skipped unread.
constexpr Uint32 longestValueHeld = 64;

// Parsing stops at the first top-level tag at or past this one: the next after (0020,000E).
const DcmTagKey stopAtTag(0x0020, 0x000F);

// DCMTK builds one object per element, item and sequence it meets, and recurses once per nested
// sequence. Both are bounded through the stream, which every level reads its headers from:
// - reads: an element takes about four (tag, VR, length, value), an item with two elements
//   about sixteen. 250000 allow some 15000 such items before the stop, where real headers hold
//   a few dozen elements, and keep what DCMTK builds to some tens of MiB;
// - stack: what the parse may use below readDicomIdentityWithDcmtk's frame. DCMTK takes about
//   1.5 KiB a nesting level, so 256 KiB allow some 170 levels (real headers nest a few before
//   the stop) and leave room in a 512 KiB thread stack. A hostile file nests as deep as its bytes
//   allow, enough to overflow any stack.
constexpr long mostReads = 250000;
constexpr std::uintptr_t mostStack = 256 * 1024;

// The file as one stream: `head` from memory, then the file from head.size() onwards. The
// file's size is asked for, and its bytes read, only when the parse gets past `head`.
class HeadThenFile final : public DcmProducer {
  public:
    HeadThenFile(std::string_view head, const File* rest) : head_(head), rest_(rest) {}

    OFBool good() const override { return status_.good(); }
    OFCondition status() const override { return status_; }

    OFBool eos() override { return pos_ >= headSize() && pos_ >= end(); }

    offile_off_t avail() override {
        if (!good()) return 0;
        // A lower bound is enough while well inside `head`: DCMTK asks for a few bytes at a time.
        if (pos_ + headSlack <= headSize()) return headSize() - pos_;
        return std::max<offile_off_t>(end() - pos_, 0);
    }

    offile_off_t read(void* buffer, offile_off_t length) override {
        if (!good() || length <= 0) return 0;
        if (pos_ + length <= headSize()) {  // the common case: a few bytes from memory
            std::memcpy(buffer, head_.data() + pos_, static_cast<std::size_t>(length));
            pos_ += length;
            return length;
        }
        auto* out = static_cast<char*>(buffer);
        offile_off_t done = 0;
        if (pos_ < headSize()) {
            done = std::min(length, headSize() - pos_);
            std::memcpy(out, head_.data() + pos_, static_cast<std::size_t>(done));
            pos_ += done;
        }
        while (done < length && good() && pos_ < end()) {
            const offile_off_t n = fromFile(out + done, std::min(length - done, end() - pos_));
            done += n;
            pos_ += n;
        }
        return done;
    }

    offile_off_t skip(offile_off_t length) override {
        if (!good() || length <= 0) return 0;
        const offile_off_t limit = pos_ + length <= headSize() ? headSize() : end();
        const offile_off_t n = std::clamp<offile_off_t>(limit - pos_, 0, length);
        pos_ += n;
        return n;
    }

    void putback(offile_off_t count) override {
        if (count > pos_)
            status_ = EC_PutbackFailed;
        else
            pos_ -= count;
    }

  private:
    static constexpr offile_off_t headSlack = 4096;
    static constexpr offile_off_t windowBytes = 64 * 1024;

    offile_off_t headSize() const { return static_cast<offile_off_t>(head_.size()); }

    offile_off_t end() {
        if (rest_ == nullptr) return headSize();
        if (fileSize_ < 0) {
            const auto facts = rest_->facts();
            if (!facts) {
                status_ = EC_InvalidStream;
                fileSize_ = 0;
            } else {
                fileSize_ = static_cast<offile_off_t>(facts->size);
            }
        }
        return std::max(headSize(), fileSize_);
    }

    // Up to `length` bytes at pos_ from the file, through a window so that DCMTK's reads
    // of two and four bytes do not each become a system call.
    offile_off_t fromFile(char* out, offile_off_t length) {
        if (pos_ < windowStart_ || pos_ >= windowStart_ + windowSize_) {
            if (!window_) window_ = std::make_unique<char[]>(windowBytes);
            const offile_off_t want = std::min(windowBytes, end() - pos_);
            const auto got = rest_->readAt(static_cast<std::uint64_t>(pos_), window_.get(),
                                           static_cast<std::size_t>(want));
            if (!got || *got == 0) {  // an error, or the file shrank under us
                status_ = EC_InvalidStream;
                windowSize_ = 0;
                return 0;
            }
            windowStart_ = pos_;
            windowSize_ = static_cast<offile_off_t>(*got);
        }
        const offile_off_t n = std::min(length, windowStart_ + windowSize_ - pos_);
        std::memcpy(out, window_.get() + (pos_ - windowStart_), static_cast<std::size_t>(n));
        return n;
    }

    std::string_view head_;
    const File* rest_;
    offile_off_t pos_ = 0;
    offile_off_t fileSize_ = -1;
    std::unique_ptr<char[]> window_;
    offile_off_t windowStart_ = 0, windowSize_ = 0;
    OFCondition status_ = EC_Normal;
};

// A producer with nothing to give: what a deferred value would be loaded from.
class Nothing final : public DcmProducer {
  public:
    OFBool good() const override { return OFFalse; }
    OFCondition status() const override { return EC_InvalidStream; }
    OFBool eos() override { return OFTrue; }
    offile_off_t avail() override { return 0; }
    offile_off_t read(void*, offile_off_t) override { return 0; }
    offile_off_t skip(offile_off_t) override { return 0; }
    void putback(offile_off_t) override {}
};

class NothingStream final : public DcmInputStream {
  public:
    NothingStream() : DcmInputStream(&nothing_) {}
    DcmInputStreamFactory* newFactory() const override { return nullptr; }

  private:
    Nothing nothing_;
};

// Handed to DCMTK for every value longer than longestValueHeld: with a factory DCMTK skips such
// a value instead of loading it (without one it would allocate whatever length the file claims).
// The reader never asks for those values; should DCMTK, it gets a stream that fails.
class NoLaterLoading final : public DcmInputStreamFactory {
  public:
    DcmInputStream* create() const override { return new NothingStream; }
    DcmInputStreamFactory* clone() const override { return new NoLaterLoading; }
    DcmInputStreamFactoryType ident() const override { return DFT_DcmInputFileStreamFactory; }
};

// The stream DCMTK parses: the file (inflated, once DCMTK installs its filter for a deflated
// dataset), cut off at `limit`, and refused once the reads or the stack run out, or once the
// reader has seen enough (refuse()).
class BoundedStream final : public DcmInputStream {
  public:
    BoundedStream(HeadThenFile& file, const char* stackTop, std::size_t limit)
        : DcmInputStream(&file),
          stackTop_(reinterpret_cast<std::uintptr_t>(stackTop)),
          limit_(static_cast<offile_off_t>(limit)) {}

    OFBool good() const override { return !refused_ && DcmInputStream::good(); }
    OFCondition status() const override {
        return refused_ ? OFCondition(EC_InvalidStream) : DcmInputStream::status();
    }
    OFBool eos() override { return left() == 0 || DcmInputStream::eos(); }
    offile_off_t avail() override { return std::min(DcmInputStream::avail(), left()); }

    offile_off_t read(void* buffer, offile_off_t length) override {
        if (!admit()) return 0;
        return DcmInputStream::read(buffer, std::min(length, left()));
    }
    offile_off_t skip(offile_off_t length) override {
        if (!admit()) return 0;
        return DcmInputStream::skip(std::min(length, left()));
    }

    DcmInputStreamFactory* newFactory() const override { return new NoLaterLoading; }

    void refuse() { refused_ = true; }
    bool refused() const { return refused_; }
    // Stopped by `limit` rather than by the end of what it reads.
    bool cut() { return left() == 0 && !DcmInputStream::eos(); }
    // Reads no further than `limit`, counted from the stream's start.
    void limitTo(offile_off_t limit) { limit_ = std::min(limit_, limit); }

  private:
    offile_off_t left() const { return std::max<offile_off_t>(limit_ - DcmInputStream::tell(), 0); }

    bool admit() {
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (++reads_ > mostReads || stackTop_ - here > mostStack) refused_ = true;
        return !refused_;
    }

    std::uintptr_t stackTop_;
    offile_off_t limit_;
    long reads_ = 0;
    bool refused_ = false;
};

// The order in which a parse meets the top-level elements of the file, the file meta information
// and then the dataset as one run, as each is read. DCMTK keeps the first of two elements with
// the same tag and sorts the rest, where another reader may keep the last or go by the order in
// the file: a tag that does not ascend is refused, whatever the values.
class TagOrder {
  public:
    bool ascends() const { return ascends_; }
    // False from the first tag not above the one before.
    bool admit(const DcmTagKey& tag) {
        const Uint32 key = static_cast<Uint32>(tag.getGroup()) << 16 | tag.getElement();
        if (any_ && key <= last_) ascends_ = false;
        any_ = true;
        last_ = key;
        return ascends_;
    }
    Uint32 last() const { return last_; }

    // Where the last element admitted ends: DCMTK inserts an element once it has read (or
    // skipped) its value, so the stream stands there.
    void ended(offile_off_t at) { end_ = at; }
    offile_off_t end() const { return end_; }

  private:
    bool any_ = false, ascends_ = true;
    Uint32 last_ = 0;
    offile_off_t end_ = -1;
};

// The file meta information or the dataset, noting its elements' tags in `order` as the parse
// inserts them: DCMTK's reader inserts each element of the item it reads once it has read it,
// whether or not its value was complete, in the order of the stream. A tag out of order is not
// kept, and stops the parse through the stream: the answer is known, and DCMTK's sorted insertion
// would make a long descending run cost the square of its length. Elements in sequence items are
// inserted into items of DCMTK's own and are not noted: the identity is the top level's.
template <class Container>
class Ordered final : public Container {
  public:
    Ordered(TagOrder& order, BoundedStream& stream) : order_(order), stream_(stream) {}

    using Container::insert;
    OFCondition insert(DcmElement* element, OFBool replaceOld, OFBool checkInsertOrder) override {
        if (element != nullptr && !order_.admit(element->getTag())) {
            stream_.refuse();
            return EC_DoubledTag;  // the caller drops the element
        }
        order_.ended(stream_.tell());
        return Container::insert(element, replaceOld, checkInsertOrder);
    }

  private:
    TagOrder& order_;
    BoundedStream& stream_;
};

void quietDcmtk() {
    static const bool quiet = [] {
        // The parse warns about every oddity it tolerates; the connector has no console.
        OFLog::getLogger("dcmtk.dcmdata").setLogLevel(OFLogger::OFF_LOG_LEVEL);
        // Load the data dictionary now rather than under the first parses' contention. Implicit
        // VR takes VRs from it; the UIDs below are read as bytes whatever VR it gives them.
        dcmDataDict.isDictionaryLoaded();
        return true;
    }();
    (void)quiet;
}

// The value of an element as the file holds it, less trailing NUL and space padding; absent
// unless it is a plain value of 1 to 64 characters in memory.
std::optional<std::string> valueOf(DcmObject& object) {
    auto* element = dynamic_cast<DcmElement*>(&object);
    if (element == nullptr || !element->isLeaf() || !element->valueLoaded()) return std::nullopt;
    // getLengthField, not getLength: DCMTK's getLength normalises a UI value in place first,
    // dropping any white space in it.
    Uint32 length = element->getLengthField();
    if (length == 0 || length > longestValueHeld) return std::nullopt;
    char bytes[longestValueHeld];
    if (element->getPartialValue(bytes, 0, length).bad()) return std::nullopt;
    while (length > 0 && (bytes[length - 1] == '\0' || bytes[length - 1] == ' ')) --length;
    if (length == 0) return std::nullopt;
    return std::string(bytes, length);
}

// The values of the wanted top-level elements of `item`, in one pass over it. An element not
// there leaves its value absent.
template <std::size_t N>
std::array<std::optional<std::string>, N> valuesOf(DcmItem& item,
                                                   const std::array<DcmTagKey, N>& tags) {
    std::array<std::optional<std::string>, N> values;
    for (DcmObject* object = item.nextInContainer(nullptr); object != nullptr;
         object = item.nextInContainer(object)) {
        const auto at = std::find(tags.begin(), tags.end(), object->getTag());
        if (at != tags.end())
            values[static_cast<std::size_t>(at - tags.begin())] = valueOf(*object);
    }
    return values;
}

// "DICM" after the preamble, checked before DCMTK sees the file: without it DCMTK would guess
// at a bare dataset. The file is left at its start.
bool hasMagic(HeadThenFile& file) {
    char start[dicomMarkedBytes];
    const offile_off_t n = file.read(start, dicomMarkedBytes);
    file.putback(n);
    return hasDicomMarker({start, static_cast<std::size_t>(n)}) && file.good();
}

// DCMTK's inflated stream as a ByteSource, from where its parse stopped: forward only.
class InflatedStream final : public detail::ByteSource {
  public:
    explicit InflatedStream(BoundedStream& stream)
        : stream_(stream), position_(static_cast<std::uint64_t>(stream.tell())) {}

    std::size_t read(char* out, std::size_t n) override {
        std::size_t done = 0;
        while (done < n && stream_.good() && !stream_.eos()) {
            const offile_off_t got = stream_.read(out + done, static_cast<offile_off_t>(n - done));
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        position_ += done;
        return done;
    }
    bool seek(std::uint64_t position) override {
        if (position < position_) return false;
        while (position_ < position && stream_.good() && !stream_.eos()) {
            const offile_off_t got = stream_.skip(static_cast<offile_off_t>(
                std::min<std::uint64_t>(position - position_, std::uint64_t{1} << 30)));
            if (got <= 0) break;
            position_ += static_cast<std::uint64_t>(got);
        }
        return position_ == position;
    }
    bool failed() const override { return !stream_.good() || stream_.cut(); }

  private:
    BoundedStream& stream_;
    std::uint64_t position_;
};

}  // namespace

std::optional<DicomIdentity> readDicomIdentity(std::string_view head, const File* rest) {
    quietDcmtk();
    detail::Walked walked = detail::readDicomIdentityWalked(head, rest);
    if (walked.identity || walked.refused) return std::move(walked.identity);
    return detail::readDicomIdentityWithDcmtk(head, rest);
}

std::optional<DicomIdentity> detail::readDicomIdentityWithDcmtk(std::string_view head,
                                                                const File* rest) {
    quietDcmtk();
    const auto* stackTop = static_cast<const char*>(__builtin_frame_address(0));
    HeadThenFile file(head, rest);
    if (!hasMagic(file)) return std::nullopt;
    BoundedStream stream(file, stackTop, maxIdentityBytes);

    TagOrder order;
    Ordered<DcmMetaInfo> meta(order, stream);
    meta.transferInit();
    const OFCondition metaRead = meta.read(stream, EXS_Unknown, EGL_noChange, longestValueHeld);
    meta.transferEnd();
    if (metaRead.bad() || !order.ascends()) return std::nullopt;
    const auto datasetStart = static_cast<std::uint64_t>(stream.tell());

    auto [syntaxUid, metaSop] =
        valuesOf<2>(meta, {DCM_TransferSyntaxUID, DCM_MediaStorageSOPInstanceUID});
    if (!syntaxUid || !metaSop) return std::nullopt;
    const DcmXfer syntax(syntaxUid->c_str());
    if (syntax.getXfer() == EXS_Unknown) return std::nullopt;

    // What every reader reads: the same meta group, then the dataset's top level to the end of the
    // file (inflated, for a deflated one), its order and its trailing bytes.
    detail::FileBytes raw(head, rest, 0);
    const detail::MetaAsRead common = detail::readMetaAsEveryReader(head, raw);
    if (!common.ok || common.datasetStart != datasetStart || common.sop != metaSop ||
        common.syntax != syntaxUid)
        return std::nullopt;
    const detail::Encoding encoding{syntax.isExplicitVR() == OFTrue,
                                    syntax.isBigEndian() == OFTrue};
    detail::TopLevelAsRead top;
    if (syntax.getStreamCompression() != ESC_none) {
        HeadThenFile again(head, rest);
        BoundedStream inflating(again, stackTop, maxIdentityBytes);
        const auto start = static_cast<offile_off_t>(datasetStart);
        if (inflating.skip(start) != start ||
            inflating.installCompressionFilter(syntax.getStreamCompression()).bad())
            return std::nullopt;
        InflatedStream inflated(inflating);
        top = detail::readTopLevel({}, datasetStart, inflated, common.last, encoding, true);
    } else {
        detail::FileBytes following(head, rest, datasetStart);
        top = detail::readTopLevel(head, datasetStart, following, common.last, encoding, true);
    }
    if (!top.holds) return std::nullopt;

    // DCMTK's parse goes no further than every reader's stop, and must end there with their UIDs.
    stream.limitTo(static_cast<offile_off_t>(top.stopAt));
    Ordered<DcmDataset> dataset(order, stream);
    dataset.transferInit();
    const OFCondition dataRead =
        dataset.readUntilTag(stream, syntax.getXfer(), EGL_noChange, longestValueHeld, stopAtTag);
    dataset.transferEnd();
    if (dataRead.bad() || !order.ascends() || stream.refused()) return std::nullopt;

    auto [sop, series, study] =
        valuesOf<3>(dataset, {DCM_SOPInstanceUID, DCM_SeriesInstanceUID, DCM_StudyInstanceUID});
    if (!sop || !series || !study || sop != top.sop || series != top.series || study != top.study ||
        order.end() != static_cast<offile_off_t>(top.stopAt))
        return std::nullopt;
    return DicomIdentity{std::move(*metaSop), std::move(*sop), std::move(*series),
                         std::move(*study)};
}

bool sameInstance(const DicomIdentity& identity, std::string_view sopUid,
                  std::string_view seriesUid, std::string_view studyUid) {
    return !sopUid.empty() && !seriesUid.empty() && !studyUid.empty() &&
           identity.metaSopInstanceUid == sopUid && identity.sopInstanceUid == sopUid &&
           identity.seriesInstanceUid == seriesUid && identity.studyInstanceUid == studyUid;
}

}  // namespace pralo
