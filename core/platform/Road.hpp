#pragma once

namespace pralo {

// Which operating system's calls the platform layer makes, chosen when the program is built.
// Tests ask it which promise to check: Linux proves files unnamed and flushes a whole file system
// once per window; macOS proves named part files, flushes each before its rename and the incoming
// folder once per window.
enum class Road { linux, macos };
Road platformRoad();

}  // namespace pralo
