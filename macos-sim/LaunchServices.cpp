#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "Objects.hpp"

extern char** environ;

namespace pralo::macsim {

namespace {

// In a child of a threaded process only async-signal-safe calls are made: tells the parent
// why the program could not start, then leaves.
[[noreturn]] void fail(int report, int error) {
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// The grandchild: a clean process state, then the program. `report` (close-on-exec) stays
// open until exec succeeds, so the parent reads its end of file then, or an errno before.
[[noreturn]] void runProgram(char* const argv[], int devNull, int report, int lastFd) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Both descriptors go above the standard three first, in case the caller had closed one.
    report = (fcntl)(report, F_DUPFD_CLOEXEC, 3);
    if (report < 0) ::_exit(127);
    devNull = (fcntl)(devNull, F_DUPFD_CLOEXEC, 3);
    if (devNull < 0) fail(report, errno);
    for (int fd = 0; fd < 3; ++fd)
        if (::dup2(devNull, fd) < 0) fail(report, errno);
    if (report != 3) {
        if (::dup3(report, 3, O_CLOEXEC) < 0) fail(report, errno);
        report = 3;
    }
    if (::close_range(4, ~0U, 0) != 0)
        for (int fd = 4; fd <= lastFd; ++fd) ::close(fd);
    if (::chdir("/") != 0) fail(report, errno);
    ::execve(argv[0], argv, environ);
    fail(report, errno);
}

// 0 once the program runs, detached; the errno of what stopped it otherwise.
int startDetached(const std::string& program) {
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const int lastFd = openMax > 0 && openMax < INT_MAX ? static_cast<int>(openMax) : 65536;
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return errno;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(devNull);
        return error;
    }

    const pid_t child = ::fork();
    if (child == 0) {
        // The first child starts a session and leaves; the grandchild is adopted by the system,
        // so nobody here waits for the program and no zombie stays.
        ::close(report[0]);
        if (::setsid() < 0) fail(report[1], errno);
        const pid_t grandchild = ::fork();
        if (grandchild < 0) fail(report[1], errno);
        if (grandchild > 0) ::_exit(0);
        runProgram(argv, devNull, report[1], lastFd);
    }
    const int forkError = errno;
    ::close(report[1]);
    ::close(devNull);
    if (child < 0) {
        ::close(report[0]);
        return forkError;
    }

    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == 0) return 0;
    return n == static_cast<ssize_t>(sizeof error) ? error : EIO;
}

}  // namespace

}  // namespace pralo::macsim

using namespace pralo::macsim;

extern "C" OSStatus LSOpenCFURLRef(CFURLRef inURL, CFURLRef* outLaunchedURL) {
    if (outLaunchedURL) *outLaunchedURL = nullptr;
    if (!inURL) return paramErr;
    const std::string folder = as<UrlObject>(inURL, "LSOpenCFURLRef").fileSystemPath(true);
    const std::unique_ptr<BundleObject, void (*)(BundleObject*)> bundle(
        openBundle(folder), [](BundleObject* b) { b->release("LSOpenCFURLRef"); });
    if (!bundle) return kLSApplicationNotFoundErr;
    const auto program = bundle->executable();
    if (!program) return kLSApplicationNotFoundErr;
    const int error = startDetached(*program);
    // A program that exists but will not run is no application either; a process that cannot
    // be made is the system's failure.
    if (error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE)
        return kLSUnknownErr;
    if (error != 0) return kLSApplicationNotFoundErr;
    if (outLaunchedURL) *outLaunchedURL = handOut(new UrlObject(folder, {}));
    return noErr;
}
