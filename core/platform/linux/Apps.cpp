// Application bundles on Linux: Info.plist read as XML, running programs found through /proc,
// and a launch by a detached fork and exec.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>

#include "platform/Apps.hpp"

extern char** environ;

namespace pralo {

namespace {

// Info.plist files are a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t maxPlistBytes = std::uintmax_t{4} << 20;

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

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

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
        if (program.ends_with(" (deleted)")) continue;
        const auto bundle = bundleOfProgram(std::filesystem::path(program));
        if (!bundle) continue;
        auto found = known.find(*bundle);
        if (found == known.end()) found = known.emplace(*bundle, bundleIdentifier(*bundle)).first;
        if (found->second) identifiers.insert(*found->second);
    }
    return identifiers;
}

namespace {

// What the launching children send back when a step fails: the step and its errno. Nothing
// arrives when the program was executed (the pipe closes on exec).
enum class LaunchStep : int { session, detach, streams, folder, program };

struct LaunchReport {
    LaunchStep step;
    int error;
};

// Async-signal-safe: called between fork and exec only.
[[noreturn]] void failLaunch(int report, LaunchStep step) {
    const LaunchReport message{step, errno};
    ssize_t ignored = ::write(report, &message, sizeof message);
    (void)ignored;
    ::_exit(127);
}

std::string describeStep(LaunchStep step, int error) {
    const char* what = "";
    switch (step) {
        case LaunchStep::session:
            what = "no session of its own";
            break;
        case LaunchStep::detach:
            what = "cannot detach it";
            break;
        case LaunchStep::streams:
            what = "cannot set up its descriptors";
            break;
        case LaunchStep::folder:
            what = "cannot enter /";
            break;
        case LaunchStep::program:
            what = "its program cannot be run";
            break;
    }
    return std::string(what) + ": " + std::generic_category().message(error);
}

std::string failedCall(const char* call) {
    return std::string(call) + " failed: " + std::generic_category().message(errno);
}

}  // namespace

Result<void, std::string> launchBundle(const std::filesystem::path& bundle) {
    using Launched = Result<void, std::string>;
    const auto program = bundleExecutable(bundle);
    if (!program) return Launched("its Info.plist names no program in Contents/MacOS");

    // Everything the children need is made before fork: after it only async-signal-safe calls.
    const std::string path = program->string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return Launched(failedCall("opening /dev/null"));
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        const Launched failed(failedCall("pipe"));
        ::close(devNull);
        return failed;
    }
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const int lastFd = openMax > 0 && openMax < INT_MAX ? static_cast<int>(openMax) : 65536;

    const pid_t child = ::fork();
    if (child < 0) {
        const Launched failed(failedCall("fork"));
        ::close(devNull);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return failed;
    }
    if (child == 0) {
        int report = pipeFds[1];
        // The first child starts a session and leaves at once; the grandchild is adopted by the
        // system, so nobody here has to wait for the program and no zombie stays behind.
        if (::setsid() < 0) failLaunch(report, LaunchStep::session);
        const pid_t grandchild = ::fork();
        if (grandchild < 0) failLaunch(report, LaunchStep::detach);
        if (grandchild != 0) ::_exit(0);

        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);

        // The report pipe moves to descriptor 3, past the streams, and is the only one kept: it
        // closes by itself when the program is executed.
        report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
        if (report < 0) failLaunch(pipeFds[1], LaunchStep::streams);
        if (::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0)
            failLaunch(report, LaunchStep::streams);
        if (report != 3) {
            if (::dup2(report, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0)
                failLaunch(report, LaunchStep::streams);
            report = 3;
        }
        if (::close_range(4, ~0U, 0) != 0)
            for (int fd = 4; fd < lastFd; ++fd) ::close(fd);
        if (::chdir("/") != 0) failLaunch(report, LaunchStep::folder);
        ::execve(argv[0], argv, environ);
        failLaunch(report, LaunchStep::program);
    }
    ::close(devNull);
    ::close(pipeFds[1]);
    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);

    // The grandchild holds the pipe until it executes the program or tells why it could not.
    LaunchReport message{};
    std::size_t got = 0;
    while (got < sizeof message) {
        const ssize_t n =
            ::read(pipeFds[0], reinterpret_cast<char*>(&message) + got, sizeof message - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(pipeFds[0]);
    if (got == sizeof message) return Launched(describeStep(message.step, message.error));
    if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Launched("the launching process ended abnormally");
    return Launched();
}

}  // namespace pralo
