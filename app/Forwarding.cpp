/*
 * Gives a starting process its two ways out: pass its requests to the connector already listening
 * on a Unix socket, or hold the lock and become that connector. claimOrForward drives this in a
 * loop, trying forwardRequests first and InstanceLock::take only when nobody listens. A message
 * travels as lines closed by an empty one, which encodeRequests writes and decodeRequests reads
 * back. Each forwarding attempt runs on a non-blocking socket against a single deadline, so a
 * stopped peer cannot hold the start indefinitely.
 */
#include "app/Forwarding.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/SystemError.hpp"

namespace pralo::app {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll reads a negative timeout as "wait for ever". Past the deadline it
// gives 0, and poll then only checks the present state.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Call it straight after the failing call, before another one overwrites errno.
std::string describeErrno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The constructor cannot report a failure, so a caller checks fd() for a negative value before
// using it.
class Socket {
  public:
    Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        if (!fd_) return;
        ::fcntl(fd(), F_SETFD, FD_CLOEXEC);
        ::fcntl(fd(), F_SETFL, ::fcntl(fd(), F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
        const int on = 1;
        ::setsockopt(fd(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    }
    int fd() const {
        return fd_.get();
    }

  private:
    Descriptor fd_;
};

#ifdef MSG_NOSIGNAL
// Sending to a peer that has closed would otherwise raise SIGPIPE, which by default ends the
// process. With the flag, send fails with EPIPE and forwardRequests reports it.
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

}  // namespace

// {"a", "", "b"} becomes "a\nb\n\n", 5 bytes. With no usable request the message is a lone line
// break, still a complete one.
std::optional<std::string> encodeRequests(const std::vector<std::string>& requests) {
    std::string message;
    for (const std::string& request : requests) {
        // An empty request would read as the end of the message, and a line break inside one would
        // split it in two.
        if (request.empty() || request.find_first_of("\r\n") != std::string::npos) continue;
        message += request;
        message += '\n';
    }
    message += '\n';
    if (message.size() > maximumMessage) return std::nullopt;
    return message;
}

// "a\nb\n\n" gives "a" at 0, "b" at 2, and finds the empty line at 4. "a\nb" stops at its
// unfinished line.
std::optional<std::vector<std::string>> decodeRequests(std::string_view bytes) {
    std::vector<std::string> requests;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto end = bytes.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == at) return requests;  // the empty line ends the message
        requests.emplace_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    // Each line so far was whole, but the closing empty one has not arrived.
    return std::nullopt;
}

Result<std::optional<InstanceLock>> InstanceLock::take(const std::filesystem::path& file) {
    // Close-on-exec matters here: a program started later would otherwise inherit the descriptor
    // and keep the lock held after this process ended.
    Descriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return lastError();
    // The lock belongs to the open file, not to its existence on disk, so a file left by an ended
    // process does not block the next start.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return lastError();
        return std::optional<InstanceLock>();  // another connector holds it
    }
    return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
}

// `error` is filled for each outcome except delivered and nobodyListening.
Forwarded forwardRequests(const std::filesystem::path& socketPath,
                          const std::vector<std::string>& requests, std::chrono::milliseconds limit,
                          std::string& error) {
    const auto deadline = Clock::now() + limit;
    Socket socket;
    if (socket.fd() < 0) {
        error = describeErrno("socket");
        return Forwarded::failed;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, which leaves room for the terminating zero that the zeroed
    // address supplies.
    if (socketPath.native().size() >= sizeof address.sun_path) {
        error = "socket path too long: " + socketPath.string();
        return Forwarded::failed;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.native().size());
    // Without blocking: a connector that is stopped or hung, with its backlog full, would hold a
    // blocking connect for ever.
    for (;;) {
        if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0)
            break;
        // No socket, or a socket left behind by a connector that is gone.
        if (errno == ENOENT || errno == ECONNREFUSED) return Forwarded::nobodyListening;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EINPROGRESS) {
            // The listener's backlog is full: it takes no connection now, perhaps later.
            if (Clock::now() >= deadline) {
                error = "the running connector did not answer";
                return Forwarded::unanswered;
            }
            // The pause is cut to the time left: with 5 ms remaining it sleeps 5, not 20.
            std::this_thread::sleep_for(
                std::min<Clock::duration>(std::chrono::milliseconds(20), deadline - Clock::now()));
            continue;
        }
        error = describeErrno("connect");
        return Forwarded::failed;
    }

    // Only now: arguments too long for a message are no problem when nobody listens, since this
    // process then takes them itself.
    const auto message = encodeRequests(requests);
    if (!message) {
        error = "the requests are too long to hand over";
        return Forwarded::failed;
    }
    std::size_t sent = 0;
    while (sent < message->size()) {
        pollfd ready{socket.fd(), POLLOUT, 0};
        if (::poll(&ready, 1, remainingMs(deadline)) <= 0) {
            error = "the running connector did not take the requests";
            return Forwarded::unanswered;
        }
        const ssize_t n =
            ::send(socket.fd(), message->data() + sent, message->size() - sent, sendFlags);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = describeErrno("send");
            // The closing empty line is sent last, so a message cut short here never decodes and
            // none of its requests is taken.
            return Forwarded::unanswered;
        }
        // send may accept only part of the message; the next round goes on from there.
        sent += static_cast<std::size_t>(n);
    }

    std::string answer;
    char buffer[16];
    // The answer may come in pieces, such as "o" and then "k\n", so reading goes on until three
    // bytes are there, the peer closes or time runs out.
    while (answer.size() < acknowledgement.size()) {
        pollfd ready{socket.fd(), POLLIN, 0};
        if (::poll(&ready, 1, remainingMs(deadline)) <= 0) break;
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer != acknowledgement) {
        // The whole message is in the running connector's hands; whether it will act on it is
        // not known.
        error = "the running connector took the requests but did not confirm them";
        return Forwarded::unconfirmed;
    }
    return Forwarded::delivered;
}

// `patience` is checked only between attempts and each attempt has its own `answerTime`, so the
// call can last longer than `patience` alone.
Claim claimOrForward(const Channel& channel, const std::vector<std::string>& requests,
                     std::chrono::milliseconds patience, std::chrono::milliseconds answerTime) {
    const auto deadline = Clock::now() + patience;
    Claim claim;
    for (;;) {
        // Connect first: only when nobody answers may this process take the name.
        switch (forwardRequests(channel.socket, requests, answerTime, claim.error)) {
            case Forwarded::delivered:
                claim.forwarded = true;
                return claim;
            case Forwarded::unanswered:
                claim.unanswered = true;
                return claim;
            case Forwarded::unconfirmed:
                claim.unconfirmed = true;
                return claim;
            case Forwarded::failed:
                return claim;
            case Forwarded::nobodyListening:
                // Leaves only the switch; the lock is tried next.
                break;
        }
        auto taken = InstanceLock::take(channel.lock);
        if (!taken) {
            claim.error = "cannot lock " + channel.lock.string() + ": " + taken.error().message();
            return claim;
        }
        // Empty when another process holds the lock. The loop then connects again, as the holder
        // may be listening by then.
        claim.lock = std::move(*taken);
        if (claim.lock) return claim;
        // Another connector holds the lock and is still starting.
        if (Clock::now() >= deadline) {
            claim.error = "another connector is starting and does not answer";
            claim.unanswered = true;
            return claim;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace pralo::app
