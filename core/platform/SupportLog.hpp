#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Result.hpp"

namespace pralo::supportLog {

// The diagnostics log a support desk asks for: one line per event that matters (start, requests
// and why one was refused, phases, failures with their code and detail, the outcome), in the
// support folder. It holds no token and no patient data: callers pass shapes, codes and ids.
// Lines go to disk on a thread of the log's own, so no caller ever waits for the disk; when
// lines come faster than the disk takes them, the oldest waiting ones are dropped.
inline constexpr std::string_view fileName = "connector.log";
// "connector.log" rotates into "connector.1.log" ... "connector.3.log": at most 4 MiB in all. The
// rotating process measures the file itself, so the lines other starts append count too.
inline constexpr std::size_t fileLimit = std::size_t{1} << 20;
inline constexpr std::size_t keptFiles = 3;

// Opens (or reopens) the log in `folder`, which must be this user's own and closed to others'
// writes; the files are owner-only. connector.log is opened relative to that folder and only
// when it is a regular file of this user's with no other name: a link is not followed, a FIFO is
// not waited on. Only one process may rotate the files: the others (`rotating` false) append
// their few lines to the current one. The reason, in words, when it cannot be opened: lines are
// then dropped.
Result<void, std::string> open(const std::filesystem::path& folder, bool rotating = true);
// Writes what is still waiting (a repeated line's count among it) and closes the log; later
// lines are dropped until it is opened again. A process that ends by returning from main or by
// exit closes it on the way; one that ends by _Exit must call it first.
void close();
// The file lines go to while the log is open; empty when it is not.
std::filesystem::path file();

// One line each. Control characters become '?', so a line stays one line. The same line
// written again and again (a viewer that never answers, asked every round) is written once and
// counted: the count follows when another line comes or the log closes; the same line a minute
// or more on is written again, after the count.
void info(std::string_view line);
void warn(std::string_view line);

}  // namespace pralo::supportLog
