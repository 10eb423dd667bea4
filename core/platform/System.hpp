#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Result.hpp"

// What each platform does its own way, for the rest of platform/.
namespace pralo {

// Names the calling thread, as debuggers and process lists show it (cut to what the system
// keeps).
void nameThisThread(const std::string& name);
// Fills `into` from the system's source of random bytes; throws PlatformError("errno") when it
// cannot.
void fillRandom(std::uint8_t* into, std::size_t count);
// The user at the other end of a connected Unix-domain socket: the one who connected, or the one
// whose listener took the connection.
Result<uid_t> peerUser(int socket);

}  // namespace pralo
