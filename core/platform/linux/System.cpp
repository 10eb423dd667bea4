/*
 * Answers the platform's questions with Linux calls: thread names, random bytes, the platform's
 * road and a socket peer's user. Failures come back as errno, thrown by fillRandom and returned by
 * peerUser.
 */
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/Road.hpp"
#include "platform/System.hpp"
#include "platform/SystemError.hpp"
#include "rules/ConnectorError.hpp"

namespace pralo {

void nameThisThread(const std::string& name) {
    // A longer name would be refused outright, not shortened, so it is cut first.
    const std::string kept =
        name.substr(0, std::min<std::size_t>(name.size(), 15));  // the kernel's limit
    ::pthread_setname_np(::pthread_self(), kept.c_str());
}

void fillRandom(std::uint8_t* into, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::getrandom(into + filled, count - filled, 0);
        // A signal may interrupt the call or leave the buffer partly filled; the loop asks again
        // for the rest only.
        if (got < 0) {
            if (errno == EINTR) continue;
            throw PlatformError("errno", errno);
        }
        filled += static_cast<std::size_t>(got);
    }
}

Road platformRoad() {
    return Road::linux;
}

Result<uid_t> peerUser(int socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return lastError();
    return peer.uid;
}

}  // namespace pralo
