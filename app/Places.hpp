#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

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

// Where the running connector listens for the requests that later starts forward to it.
struct Channel {
    std::filesystem::path folder;  // owner-only
    std::filesystem::path socket;
    std::filesystem::path lock;
};

// $XDG_RUNTIME_DIR when it is an owner-only folder of this user. Otherwise a folder made 0700 and
// checked to be nobody else's: "pralo-connector-<uid>" in the temporary folder ($TMPDIR, else
// /tmp) when that is this user's own and closed to others' writes; else "channel" in the support
// folder (already made and checked by the start), never a predictable name in a shared folder.
// Fails when no such folder can be had or the socket's path would be too long; `refused` (when
// given) then names the folder that could not be used.
std::optional<Channel> channelIn(const Environment& env, std::error_code& error,
                                 std::filesystem::path* refused = nullptr);

// True when `folder` is a real directory (not a link) owned by this user with no access for
// group or others.
bool ownerOnlyFolder(const std::filesystem::path& folder);

}  // namespace pralo::app
