/*
 * Answers the platform's questions with macOS calls: thread names, random bytes, the boot session,
 * the platform's road and a socket peer's user. The calls are independent and share no state.
 */
#include <cstdint>
#include <string>

#include "platform/BootSession.hpp"
#include "platform/Road.hpp"
#include "platform/System.hpp"
#include "platform/SystemError.hpp"
#include "platform/macos/Sdk.hpp"

namespace pralo {

void nameThisThread(const std::string& name) {
    // macOS names only the calling thread.
    ::pthread_setname_np(name.c_str());
}

void fillRandom(std::uint8_t* into, std::size_t count) {
    ::arc4random_buf(into, count);  // never fails
}

std::optional<std::string> bootSession() {
    char id[64] = {};
    std::size_t size = sizeof id;
    // `size` goes in as the buffer's room and comes back as the bytes written, NUL included; below
    // 2 there is no text.
    if (::sysctlbyname("kern.bootsessionuuid", id, &size, nullptr, 0) != 0 || size < 2)
        return std::nullopt;
    // A 36-character UUID arrives as 37 bytes and passes the length check once the NUL is dropped.
    std::string text(id, size - 1);  // less its NUL
    if (text.size() != 36) return std::nullopt;
    return text;
}

Road platformRoad() {
    return Road::macos;
}

Result<uid_t> peerUser(int socket) {
    uid_t user = 0;
    gid_t group = 0;
    if (::getpeereid(socket, &user, &group) != 0) return lastError();
    return user;
}

}  // namespace pralo
