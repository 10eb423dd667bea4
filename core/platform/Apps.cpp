/*
 * Finds out what an application bundle on disk says about itself, which bundles the current user
 * has running, and starts a bundle's program. Lookups by bundle path go through readInfoPlist,
 * which limits the size, and parseInfoPlist, which checks the program name; launchBundle takes its
 * path from bundleExecutable and so relies on both. Running programs are traced the other way,
 * from a process's executable path back to its bundle. Nothing is cached between calls, so a
 * changed Info.plist is seen by the next one.
 */
#include "platform/Apps.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>

extern char** environ;

namespace pralo {

namespace {

// Info.plist files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t maxPlistBytes = std::uintmax_t{4} << 20;

std::optional<std::string> plistString(const pugi::xml_document& document, std::string_view key) {
    const pugi::xml_node dict = document.child("plist").child("dict");
    for (pugi::xml_node entry = dict.child("key"); entry; entry = entry.next_sibling("key")) {
        if (std::string_view(entry.child_value()) != key) continue;
        // A property list pairs a key with the element after it. The default parse drops comments
        // and whitespace-only text, so the next sibling is that element even in an indented file.
        const pugi::xml_node value = entry.next_sibling();
        if (std::string_view(value.name()) != "string") return std::nullopt;
        std::string text = value.child_value();
        if (text.empty()) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

bool plainFileName(std::string_view name) {
    // The explicit length 2 keeps the NUL in the searched set; as a plain C string the literal
    // would end after the slash.
    return name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

InfoPlist readInfoPlist(const std::filesystem::path& plist) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(plist, ec);
    if (ec || size > maxPlistBytes) return {};
    std::ifstream in(plist, std::ios::binary);
    if (!in) return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return parseInfoPlist(text);
}

std::filesystem::path infoPlist(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "Info.plist";
}

// The bundle whose Contents/MacOS directly holds `program`.
std::optional<std::filesystem::path> bundleOfProgram(const std::filesystem::path& program) {
    // For example /opt/A.app/Contents/MacOS/a gives /opt/A.app, while
    // /opt/A.app/Contents/MacOS/sub/a gives nothing because its parent folder is "sub".
    const std::filesystem::path macos = program.parent_path();
    const std::filesystem::path contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    return contents.parent_path();
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

InfoPlist parseInfoPlist(std::string_view text) {
    pugi::xml_document document;
    // The doctype is skipped, never followed: no entity is loaded or expanded.
    if (!document.load_buffer(text.data(), text.size(), pugi::parse_default)) return {};
    InfoPlist info;
    info.identifier = plistString(document, "CFBundleIdentifier");
    info.executable = plistString(document, "CFBundleExecutable");
    if (info.executable && !plainFileName(*info.executable)) info.executable.reset();
    return info;
}

std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) {
    return readInfoPlist(infoPlist(bundle)).identifier;
}

std::optional<std::filesystem::path> bundleExecutable(const std::filesystem::path& bundle) {
    const auto name = readInfoPlist(infoPlist(bundle)).executable;
    if (!name) return std::nullopt;
    std::filesystem::path program = bundle / "Contents" / "MacOS" / *name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(program, ec)) return std::nullopt;
    return program;
}

std::set<std::string> runningBundleIdentifiers() {
    std::set<std::string> identifiers;
    // Bundles without an identifier are remembered too, so several processes of one bundle cost a
    // single read of its Info.plist.
    std::map<std::filesystem::path, std::optional<std::string>> known;
    const uid_t me = getuid();
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (!allDigits(pid)) continue;
        struct stat owner {};
        if (::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != me) continue;
        char target[PATH_MAX];
        const ssize_t n = ::readlink((it->path() / "exe").c_str(), target, sizeof target - 1);
        if (n <= 0) continue;  // gone meanwhile, a kernel thread, or not ours to read
        const std::string_view program(target, static_cast<std::size_t>(n));
        // Linux appends this suffix once the running file has been unlinked, so the path no longer
        // names the program that runs.
        if (program.ends_with(" (deleted)")) continue;
        const auto bundle = bundleOfProgram(std::filesystem::path(program));
        if (!bundle) continue;
        auto found = known.find(*bundle);
        if (found == known.end()) found = known.emplace(*bundle, bundleIdentifier(*bundle)).first;
        if (found->second) identifiers.insert(*found->second);
    }
    return identifiers;
}

bool launchBundle(const std::filesystem::path& bundle) {
    const auto program = bundleExecutable(bundle);
    if (!program) return false;

    // Everything the children need is made before fork: after it only async-signal-safe calls.
    const std::string path = program->string();
    // The pointers lead into `path`, which must stay alive and unchanged until execve; the cast
    // only satisfies its signature.
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return false;
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const int lastFd = openMax > 0 && openMax < INT_MAX ? static_cast<int>(openMax) : 65536;

    const pid_t child = ::fork();
    if (child < 0) {
        ::close(devNull);
        return false;
    }
    if (child == 0) {
        // The first child starts a session and leaves at once; the grandchild is adopted by the
        // system, so nobody here has to wait for the program and no zombie stays behind.
        if (::setsid() < 0) ::_exit(1);
        // The second fork also leaves the program without session leadership, so it cannot acquire
        // a controlling terminal by opening one.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);

        // A blocked signal mask and ignored signals both survive execve, so each is reset here.
        // The calls for SIGKILL and SIGSTOP fail, which does no harm.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);

        if (::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0)
            ::_exit(127);
        // Where the kernel refuses close_range, descriptors are closed one by one up to the limit
        // worked out before fork.
        if (::close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < lastFd; ++fd) ::close(fd);
        if (::chdir("/") != 0) ::_exit(127);
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    ::close(devNull);
    int status = 0;
    pid_t waited = 0;
    // Only the first child is waited for, and it exits right after its own fork, so this wait does
    // not last as long as the program. A signal that interrupts it just repeats the call.
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Success means the second fork worked. A later failure in the grandchild, such as execve
    // refusing the file, ends it with 127 and is not reported here.
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pralo
