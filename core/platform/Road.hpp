#pragma once

#include <sys/types.h>

#include "platform/Result.hpp"

namespace pralo {

// Which operating system's calls the platform layer makes, chosen when the program is built.
// Tests ask it which promise to check: Linux proves files unnamed and flushes a whole file system
// once per window; macOS proves named part files, flushes each before its rename and the incoming
// folder once per window.
enum class Road { linux, macos };
Road platformRoad();

// The user on the other end of a connected Unix-domain socket.
Result<uid_t> peerUser(int socket);

}  // namespace pralo
