#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pralo::app {

// Reads one environment variable; absent when unset. Tests hand in their own.
using Environment = std::function<std::optional<std::string>(const char* name)>;
Environment processEnvironment();

// The user's home folder: $HOME when it is an absolute path, else the account's home.
std::filesystem::path homeFolder(const Environment& env);

// The connector's own per-user folder for the journal and the status file. Packagers and
// support tools look for it here: on macOS ~/Library/Application Support/Pralo OsiriX, elsewhere
// $XDG_DATA_HOME/Pralo OsiriX (~/.local/share/Pralo OsiriX when that is unset or relative).
std::filesystem::path supportFolder(const Environment& env, const std::filesystem::path& home);

// $XDG_RUNTIME_DIR when it is an absolute path: the folder the session gives this user's
// programs for their sockets, if it has one.
std::optional<std::filesystem::path> runtimeFolder(const Environment& env);
// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temporaryFolder(const Environment& env);

}  // namespace pralo::app
