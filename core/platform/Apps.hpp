#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/Result.hpp"

namespace pralo {

// Application bundles: a folder "<Name>.app" holding Contents/Info.plist (an XML property list)
// and its program in Contents/MacOS.

// What an Info.plist's text says about its bundle, read from the top-level dictionary: the first
// entry of a key decides, and only a non-empty string counts. Both absent when the text is not
// XML. The program name is kept only when it is a plain file name (no folder part, not "." or
// ".."), so an Info.plist cannot point outside its bundle.
struct InfoPlist {
    std::optional<std::string> identifier;  // CFBundleIdentifier
    std::optional<std::string> executable;  // CFBundleExecutable
};
InfoPlist parseInfoPlist(std::string_view text);

// The bundle's CFBundleIdentifier; nothing when the bundle has no readable Info.plist or no
// non-empty identifier in it.
std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle);

// Contents/MacOS/<CFBundleExecutable>, when that name is a plain file name (no folder part, not
// "." or "..") of a regular file. Nothing otherwise, so an Info.plist cannot point outside.
std::optional<std::filesystem::path> bundleExecutable(const std::filesystem::path& bundle);

// The identifiers of the bundles whose programs run as processes of the current user: a process
// counts when its executable lies directly in a bundle's Contents/MacOS.
std::set<std::string> runningBundleIdentifiers();

// Starts the bundle's program detached from this process: its own session, standard streams on
// /dev/null, no other inherited descriptor, default signal handling, working folder "/". Nothing
// waits for the program and no zombie stays; this returns once it was executed, or says in words
// what stopped it.
Result<void, std::string> launchBundle(const std::filesystem::path& bundle);

// Inside platform: what both platforms' readings of a bundle share.
// A name with no folder part, not "." or "..": an Info.plist cannot point outside its bundle.
bool isPlainFileName(std::string_view name);
// The bundle whose Contents/MacOS directly holds `program`.
std::optional<std::filesystem::path> bundleOfProgram(const std::filesystem::path& program);

}  // namespace pralo
