// Application bundles on macOS: CoreFoundation reads a bundle (its Info.plist in either form),
// libproc finds the programs running, and Launch Services starts one as the Finder would.
#include <climits>
#include <map>
#include <memory>
#include <vector>

#include "platform/Apps.hpp"
#include "platform/macos/Sdk.hpp"

namespace pralo {

namespace {

// A CoreFoundation object the caller owns, released when this goes.
struct Released {
    // A unique_ptr skips its deleter when null, but CFRelease(NULL) crashes, so a direct call is
    // guarded too.
    void operator()(const void* object) const {
        if (object != nullptr) ::CFRelease(object);
    }
};
template <typename T>
using Owned = std::unique_ptr<std::remove_pointer_t<T>, Released>;

// The final `true` marks the path as a directory without a look at the disk. Null when no URL can
// be made, which callers check.
Owned<CFURLRef> folderUrl(const std::filesystem::path& folder) {
    const std::string text = folder.string();
    return Owned<CFURLRef>(::CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
        static_cast<CFIndex>(text.size()), true));
}

// Null when no URL can be made or no bundle opened; the URL is released on return, as the bundle
// does not depend on this reference.
Owned<CFBundleRef> bundleAt(const std::filesystem::path& bundle) {
    const auto url = folderUrl(bundle);
    if (!url) return nullptr;
    return Owned<CFBundleRef>(::CFBundleCreate(kCFAllocatorDefault, url.get()));
}

// Copies the string out as UTF-8, absent when it cannot be converted. The size is a worst case
// computed from the length in UTF-16 units and leaves out the NUL, hence the extra byte: 20 units
// need at most 60 bytes, so the buffer has 61.
std::optional<std::string> textOf(CFStringRef string) {
    const CFIndex size =
        ::CFStringGetMaximumSizeForEncoding(::CFStringGetLength(string), kCFStringEncodingUTF8);
    if (size == kCFNotFound) return std::nullopt;
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    if (!::CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()),
                              kCFStringEncodingUTF8))
        return std::nullopt;
    return std::string(buffer.data());
}

// `true` resolves a relative URL against its base, so the path comes out absolute. A path that
// does not fit the buffer gives nothing, never a shortened one.
std::optional<std::filesystem::path> pathOf(CFURLRef url) {
    std::vector<UInt8> buffer(PATH_MAX + 1);
    if (!::CFURLGetFileSystemRepresentation(url, true, buffer.data(),
                                            static_cast<CFIndex>(buffer.size())))
        return std::nullopt;
    return std::filesystem::path(reinterpret_cast<const char*>(buffer.data()));
}

std::string launchFailure(OSStatus status) {
    if (status == kLSApplicationNotFoundErr)
        return "Launch Services found no application to start there (" + std::to_string(status) +
               ")";
    return "Launch Services did not start it (" + std::to_string(status) + ")";
}

}  // namespace

std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) {
    const auto opened = bundleAt(bundle);
    if (!opened) return std::nullopt;
    // A Get function hands over no ownership: the string lives as long as `opened` and must not go
    // into an Owned, which would release it once too often.
    const CFStringRef identifier = ::CFBundleGetIdentifier(opened.get());  // the bundle's own
    if (identifier == nullptr) return std::nullopt;
    auto text = textOf(identifier);
    // An empty identifier counts as none, so it never enters the running set.
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::optional<std::filesystem::path> bundleExecutable(const std::filesystem::path& bundle) {
    const auto opened = bundleAt(bundle);
    if (!opened) return std::nullopt;
    // A Copy function does hand over ownership, unlike the Get above, so the URL is released here.
    const Owned<CFURLRef> executable(::CFBundleCopyExecutableURL(opened.get()));
    if (!executable) return std::nullopt;
    const auto path = pathOf(executable.get());
    // Only its name counts: the program must lie directly in this bundle's Contents/MacOS,
    // however the system spells the folders on the way.
    if (!path || !isPlainFileName(path->filename().string())) return std::nullopt;
    // Rebuilt from the caller's `bundle`, so a program that the system found elsewhere passes only
    // if a regular file of that name lies in this folder too.
    std::filesystem::path program = bundle / "Contents" / "MacOS" / path->filename();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(program, ec)) return std::nullopt;
    return program;
}

std::set<std::string> runningBundleIdentifiers() {
    std::set<std::string> identifiers;
    // Without a buffer the call only tells how many ids to make room for.
    const int room = ::proc_listallpids(nullptr, 0);
    if (room <= 0) return identifiers;
    std::vector<int> pids(static_cast<std::size_t>(room));
    // The buffer size goes in as bytes, but the result is a count of ids: room for 500 is passed
    // as 2000 bytes.
    const int count = ::proc_listallpids(pids.data(), room * static_cast<int>(sizeof(int)));
    if (count <= 0) return identifiers;
    // Processes come and go between the two calls; the list is cut to the ids really written and
    // never grows past the buffer.
    pids.resize(static_cast<std::size_t>(std::min(count, room)));

    // Each bundle is read once per call however many processes run from it; an absent identifier
    // is remembered as well.
    std::map<std::filesystem::path, std::optional<std::string>> known;
    const uid_t me = ::getuid();
    std::vector<char> program(PROC_PIDPATHINFO_MAXSIZE);
    for (const int pid : pids) {
        // The call returns the bytes it filled in, so anything but the full size means `who`
        // cannot be relied on.
        proc_bsdshortinfo who{};
        if (::proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &who, sizeof who) !=
                static_cast<int>(sizeof who) ||
            who.pbsi_uid != me)
            continue;  // gone meanwhile, or another user's
        const int length =
            ::proc_pidpath(pid, program.data(), static_cast<uint32_t>(program.size()));
        if (length <= 0) continue;
        // The string is built from the returned length, so nothing left in the shared buffer by a
        // longer earlier path gets in.
        const auto bundle = bundleOfProgram(
            std::filesystem::path(std::string(program.data(), static_cast<std::size_t>(length))));
        if (!bundle) continue;
        auto found = known.find(*bundle);
        if (found == known.end()) found = known.emplace(*bundle, bundleIdentifier(*bundle)).first;
        if (found->second) identifiers.insert(*found->second);
    }
    return identifiers;
}

Result<void, std::string> launchBundle(const std::filesystem::path& bundle) {
    using Launched = Result<void, std::string>;
    // Checked first so that a bundle without a usable program gets this plain reason, not a Launch
    // Services status number.
    if (!bundleExecutable(bundle))
        return Launched("its Info.plist names no program in Contents/MacOS");
    const auto url = folderUrl(bundle);
    if (!url) return Launched("its folder cannot be named as a URL");
    // The null argument declines the URL of the application launched, which would otherwise be
    // ours to release.
    const OSStatus status = ::LSOpenCFURLRef(url.get(), nullptr);
    if (status != noErr) return Launched(launchFailure(status));
    return Launched();
}

}  // namespace pralo
