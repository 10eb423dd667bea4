#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What each platform does its own way, for the rest of platform/ (and the program's channel).
namespace pralo {

// Names the calling thread, as debuggers and process lists show it (cut to what the system
// keeps).
void nameThisThread(const std::string& name);
// Fills `into` from the system's source of random bytes; throws PlatformError("errno") when it
// cannot.
void fillRandom(std::uint8_t* into, std::size_t count);

}  // namespace pralo
