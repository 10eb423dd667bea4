#include "app/QuitSignals.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace pralo::app {

namespace {

constexpr std::array<int, 3> quitting = {SIGTERM, SIGHUP, SIGINT};
int pair[2] = {-1, -1};  // [0] read by the event loop, [1] written by the handler

// Only what is safe inside a signal handler: one byte down the pair; the loop does the rest.
void noted(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(pair[1], &byte, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(pair[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [] {
        char bytes[16];
        while (::read(pair[0], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = noted;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : quitting) ::sigaction(signal, &action, nullptr);
}

QuitSignals::~QuitSignals() {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigemptyset(&standard.sa_mask);
    for (const int signal : quitting) ::sigaction(signal, &standard, nullptr);
    notifier_.reset();
    for (int& end : pair) {
        if (end >= 0) ::close(end);
        end = -1;
    }
}

}  // namespace pralo::app
