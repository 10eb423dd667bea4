/*
 * Implements a small set of Core Foundation calls over reference-counted string, URL and bundle
 * objects. Calls that take an object check the reference first and abort the program on a bad one,
 * while ordinary failures such as a short buffer or an absent bundle come back as false or null. A
 * bundle is opened by turning its URL into a folder path, reading the Info.plist inside under a
 * size limit and keeping the parsed dictionary. Its identifier and executable are then answered
 * from that dictionary.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Objects.hpp"

namespace pralo::macsim {

// Clears the seal that of() looks for, so a destroyed object no longer counts as a live one.
Object::~Object() {
    seal_.store(0, std::memory_order_relaxed);
}

// Ends the process and does not return; of() relies on this, as it goes on to use the pointer.
void Object::misuse(const char* call, const char* what) {
    std::fprintf(stderr, "macos-sim: %s called with %s\n", call, what);
    std::abort();
}

// Turns an opaque reference back into an object. The constness is cast away because releasing
// changes the owner count even through a const reference.
Object& Object::of(const void* reference, const char* call) {
    if (!reference) misuse(call, "NULL");
    auto* object = const_cast<Object*>(static_cast<const Object*>(reference));
    if (object->seal_.load(std::memory_order_relaxed) != aliveSeal)
        misuse(call, "something that is not a live object");
    return *object;
}

void Object::release(const char* call) {
    // The value returned is the count before the subtraction: 2 leaves one owner, 1 means this was
    // the last. The acquire-release order makes the other owners' writes visible before the
    // delete.
    const long before = owners_.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
        delete this;
    } else if (before < 1) {
        misuse(call, "an object released more often than it was owned");
    }
}

// The length is counted once, in UTF-16 units rather than bytes. It is taken from the member,
// since the argument has been moved from by then, so utf8_ must be declared before length_.
StringObject::StringObject(std::string utf8)
    : utf8_(std::move(utf8)), length_(static_cast<CFIndex>(utf16Length(utf8_))) {}

// With base "/tmp" and path "Demo.app/" the resolved result is "/tmp/Demo.app". Trailing slashes
// go, but a lone "/" stays as the root.
std::string UrlObject::fileSystemPath(bool resolve) const {
    std::string path = path_;
    if (resolve && !base_.empty()) path = (base_.ends_with('/') ? base_ : base_ + '/') + path;
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return path;
}

BundleObject::BundleObject(std::string folder, PlistDictionary info)
    : folder_(std::move(folder)), info_(std::move(info)) {
    // The identifier stays unset when the key is missing or its value is not a string.
    const auto found = info_.find("CFBundleIdentifier");
    if (found != info_.end() && found->second) identifier_ = new StringObject(*found->second);
}

// Gives up the bundle's own hold on the identifier, which is released rather than deleted because
// others may still own it.
BundleObject::~BundleObject() {
    if (identifier_) identifier_->release("CFRelease");
}

// Nothing is returned for a missing, non-string or empty name, or when no regular file is there.
// Execute permission is not checked, so starting the program can still fail.
std::optional<std::string> BundleObject::executable() const {
    const auto found = info_.find("CFBundleExecutable");
    if (found == info_.end() || !found->second || found->second->empty()) return std::nullopt;
    std::string program = folder_ + "/Contents/MacOS/" + *found->second;
    struct stat facts {};
    if (::stat(program.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
    return program;
}

namespace {

// The whole of a regular file of at most `limit` bytes. Opened without blocking, so a FIFO put
// where the file belongs is refused instead of waited on.
std::optional<std::vector<std::uint8_t>> readSmallFile(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> result;
    struct stat facts {};
    // Asks the open descriptor, not the path, so the file that was checked is the one that is
    // read.
    if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) &&
        static_cast<std::uintmax_t>(facts.st_size) <= limit) {
        std::vector<std::uint8_t> bytes;
        std::uint8_t chunk[16384];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {
                // The result is set only at end of file, so a failed read never passes for a
                // shorter file.
                result = std::move(bytes);
                break;
            }
            // A read error, or a file that grew past the limit meanwhile.
            if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > limit) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

// Returns null when the folder, its Info.plist or the parse fails. Otherwise the caller owns the
// new object and must release it.
BundleObject* openBundle(const std::string& folder) {
    struct stat facts {};
    if (::stat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) return nullptr;
    const auto bytes = readSmallFile(folder + "/Contents/Info.plist", maxPlistBytes);
    if (!bytes) return nullptr;
    auto info = parsePlist(*bytes);
    if (!info) return nullptr;
    return new BundleObject(folder, std::move(*info));
}

}  // namespace pralo::macsim

using namespace pralo::macsim;

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;

void CFRelease(CFTypeRef cf) {
    Object::of(cf, "CFRelease").release("CFRelease");
}

CFIndex CFStringGetLength(CFStringRef theString) {
    return as<StringObject>(theString, "CFStringGetLength").length();
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    // A UTF-16 unit takes at most three bytes of UTF-8 (a pair of them, four).
    if (encoding != kCFStringEncodingUTF8 || length < 0 || length > LONG_MAX / 3)
        return kCFNotFound;
    // Leaves no room for the terminating zero: 10 units give 30, and CFStringGetCString would need
    // 31 bytes.
    return length * 3;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
    const std::string& text = as<StringObject>(theString, "CFStringGetCString").utf8();
    // Equal sizes are refused because of the terminating zero, so five bytes of text need a buffer
    // of six. The buffer is left untouched on failure.
    if (encoding != kCFStringEncodingUTF8 || !buffer || bufferSize < 1 ||
        text.size() >= static_cast<std::size_t>(bufferSize))
        return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// Whether the URL names a folder only adds a slash to its text, which its file system
// representation leaves out again.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer,
                                                 CFIndex bufLen, Boolean) {
    if (!buffer || bufLen <= 0) return nullptr;
    std::string path(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(bufLen));
    // A zero inside would silently cut the path short in later C calls.
    if (path.find('\0') != std::string::npos) return nullptr;
    std::string base;
    // A relative path keeps the working directory of this moment as its base, so a later chdir
    // does not change what it names.
    if (path.front() != '/') {
        std::vector<char> folder(PATH_MAX);
        if (!::getcwd(folder.data(), folder.size())) return nullptr;
        base = folder.data();
    }
    return handOut(new UrlObject(std::move(path), std::move(base)));
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer,
                                         CFIndex maxBufLen) {
    const std::string path = as<UrlObject>(url, "CFURLGetFileSystemRepresentation")
                                 .fileSystemPath(resolveAgainstBase != 0);
    // As with strings, the buffer must also hold the terminating zero.
    if (!buffer || maxBufLen < 1 || path.size() >= static_cast<std::size_t>(maxBufLen))
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
    const std::string folder = as<UrlObject>(bundleURL, "CFBundleCreate").fileSystemPath(true);
    BundleObject* bundle = openBundle(folder);
    return bundle ? handOut(bundle) : nullptr;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
    const StringObject* identifier = as<BundleObject>(bundle, "CFBundleGetIdentifier").identifier();
    return identifier ? handOut(identifier) : nullptr;
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
    const auto program = as<BundleObject>(bundle, "CFBundleCopyExecutableURL").executable();
    // Each successful call makes a new URL, which the caller has to release.
    return program ? handOut(new UrlObject(*program, {})) : nullptr;
}

}  // extern "C"
