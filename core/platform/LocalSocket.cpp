/*
 * Connects, listens and moves bytes over Unix stream sockets named by a path. The descriptors are
 * non-blocking: sending and receiving try the call first and, only when it would block, poll until
 * the caller's deadline and try again. Connecting and accepting both hand out a socket only once
 * the user at the other end matches this process's effective user. A listener clears its name,
 * binds, narrows the socket file's mode and only then listens; closing removes that name through
 * the folder it has held open since.
 */
#include "platform/LocalSocket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/System.hpp"
#include "platform/SystemError.hpp"

namespace pralo {

namespace {

using Clock = std::chrono::steady_clock;

// Connections waiting to be taken; later ones wait in their connect for room.
constexpr int backlog = 50;

#ifdef MSG_NOSIGNAL
// Sending to an end that has closed then fails with EPIPE instead of raising a signal that by
// default ends the process.
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;  // SO_NOSIGPIPE on the socket instead
#endif

int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, since poll takes a negative timeout as no limit. With 0.4 ms left the result
    // is 0 and poll only looks; the cap keeps a far deadline within an int.
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// Until `fd` is ready for `events` (or its other end is gone, which the next call tells).
Result<void> waitUntilReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd ready{fd, events, 0};
        // The time left is worked out anew each round, so repeated signals cannot stretch the wait
        // past the deadline.
        const int n = ::poll(&ready, 1, millisecondsUntil(deadline));
        if (n > 0) return done();
        if (n == 0) return errorOf(std::errc::timed_out);
        if (errno != EINTR) return lastError();
    }
}

// Neither blocking, nor handed to a program this process starts, nor raising SIGPIPE.
Result<void> prepare(int fd) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return lastError();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return lastError();
#ifdef SO_NOSIGPIPE
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return lastError();
#endif
    return done();
}

Result<Descriptor> newSocket() {
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!fd) return lastError();
    if (const auto prepared = prepare(fd.get()); !prepared) return prepared.error();
    return fd;
}

Result<sockaddr_un> addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!LocalSocket::canBeNamed(path)) return errorOf(std::errc::filename_too_long);
    // The terminating zero is not copied: it is already there, as the address starts zeroed and
    // the path is shorter than the array.
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

const sockaddr* generic(const sockaddr_un& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

// Whoever is at the other end, the owner-only folder kept everyone else out; this is the check
// behind it.
Result<void> peerIsThisUser(int fd) {
    const auto peer = peerUser(fd);
    if (!peer) return peer.error();
    if (*peer != ::geteuid()) return errorOf(std::errc::operation_not_permitted);
    return done();
}

// A connect that could not finish at once: its outcome, once it has one.
Result<void> finishConnect(int fd, Clock::time_point deadline) {
    if (const auto ready = waitUntilReady(fd, POLLOUT, deadline); !ready) return ready;
    int error = 0;
    socklen_t size = sizeof error;
    // Being writable only says that the attempt has ended; SO_ERROR tells how, with 0 for
    // connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return lastError();
    if (error != 0) return std::error_code(error, std::generic_category());
    return done();
}

}  // namespace

// Strictly less, to leave room for the terminating zero: with the 108 bytes Linux has, a path of
// 107 bytes fits and one of 108 does not.
bool LocalSocket::canBeNamed(const std::filesystem::path& path) {
    return path.native().size() < sizeof(sockaddr_un{}.sun_path);
}

Result<LocalSocket> LocalSocket::connect(const std::filesystem::path& path, Deadline deadline) {
    const auto address = addressOf(path);
    if (!address) return address.error();
    auto fd = newSocket();
    if (!fd) return fd.error();
    while (::connect(fd->get(), generic(*address), sizeof *address) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINPROGRESS) {
            if (const auto connected = finishConnect(fd->get(), deadline); !connected)
                return connected.error();
            break;
        }
        if (errno != EAGAIN) return lastError();
        // Linux: the listener's backlog is full, and nothing of the attempt is kept. A listener
        // that is stopped or hung would hold a blocking connect for ever; this one asks again.
        if (Clock::now() >= deadline) return errorOf(std::errc::timed_out);
        // With 5 ms left it sleeps 5 ms rather than 20, then tries once more before timing out.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(20), deadline - Clock::now()));
    }
    if (const auto mine = peerIsThisUser(fd->get()); !mine) return mine.error();
    return LocalSocket(std::move(*fd));
}

// After an error some of `bytes` may already have gone out, and the caller is not told how many.
// Empty `bytes` succeed without a call.
Result<void> LocalSocket::sendAll(std::string_view bytes, Deadline deadline) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd(), bytes.data() + sent, bytes.size() - sent, sendFlags);
        if (n >= 0) {
            // A send may take only a part: if 6 of 10 bytes went, the next round offers the last
            // 4.
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return lastError();
        if (const auto room = waitUntilReady(fd(), POLLOUT, deadline); !room) return room;
    }
    return done();
}

// Never waits: with nothing there it returns the one error that `receive` takes as its cue to
// poll. For a nonzero `size`, 0 means the other end has finished sending.
Result<std::size_t> LocalSocket::receiveSome(char* into, std::size_t size) const {
    for (;;) {
        const ssize_t n = ::recv(fd(), into, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EWOULDBLOCK) return errorOf(std::errc::resource_unavailable_try_again);
        if (errno != EINTR) return lastError();
    }
}

// Reads before it waits, so bytes already there are returned even when the deadline has passed.
Result<std::size_t> LocalSocket::receive(char* into, std::size_t size, Deadline deadline) const {
    for (;;) {
        const auto got = receiveSome(into, size);
        if (got || got.error() != std::errc::resource_unavailable_try_again) return got;
        if (const auto arrived = waitUntilReady(fd(), POLLIN, deadline); !arrived)
            return arrived.error();
    }
}

LocalListener::~LocalListener() {
    close();
}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
    if (this != &other) {
        // Closed while `folder_` and `name_` are still its own; once overwritten, they could no
        // longer remove the old socket file.
        close();
        fd_ = std::move(other.fd_);
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
    }
    return *this;
}

Result<LocalListener> LocalListener::listen(const std::filesystem::path& path) {
    const auto address = addressOf(path);
    if (!address) return address.error();
    auto folder = Folder::open(path.has_parent_path() ? path.parent_path() : ".");
    if (!folder) return folder.error();
    const std::string name = path.filename().string();
    // bind fails on a name that exists, even a socket file left by an earlier run. Whatever file
    // has the name is removed, so the path must be the listener's alone.
    if (const auto removed = folder->remove(name);
        !removed && removed.error() != std::errc::no_such_file_or_directory)
        return removed.error();
    auto fd = newSocket();
    if (!fd) return fd.error();
    if (::bind(fd->get(), generic(*address), sizeof *address) != 0) return lastError();
    // From here the listener owns the name: if a step below fails, its destructor removes the
    // socket file again, after the error has been taken.
    LocalListener listener(std::move(*fd), std::move(*folder), name);
    // Owner-only before anyone can connect: until `listen` every attempt is refused.
    if (::fchmodat(listener.folder_.fd(), name.c_str(), 0600, 0) != 0) return lastError();
    if (::listen(listener.fd(), backlog) != 0) return lastError();
    return listener;
}

Result<std::optional<LocalSocket>> LocalListener::accept() const {
    for (;;) {
        Descriptor fd(::accept(this->fd(), nullptr, nullptr));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Nobody is waiting: an empty optional, not an error.
            if (errno == EWOULDBLOCK) return std::optional<LocalSocket>();
            return lastError();
        }
        // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is
        // prepared anew. A connection turned down here does not end the call; the next one waiting
        // is tried.
        if (!prepare(fd.get()) || !peerIsThisUser(fd.get())) continue;  // closed unread
        return std::optional<LocalSocket>(LocalSocket(std::move(fd)));
    }
}

void LocalListener::close() {
    // A listener that holds no descriptor leaves the name alone.
    if (!fd_) return;
    (void)folder_.remove(name_);
    (void)fd_.close();
}

}  // namespace pralo
