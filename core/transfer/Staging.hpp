#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Folder.hpp"

namespace pralo {

// A hidden sibling of the viewer's incoming folder where instances are downloaded and proven
// before one rename puts them in place.
inline constexpr std::string_view stagingFolderName = ".pralo-connector-staging";

// The folder a path names, without a trailing separator ("a/INCOMING.noindex/" ->
// "a/INCOMING.noindex").
std::filesystem::path folderPath(const std::filesystem::path& folder);

// The two folders a run delivers through, opened once for the whole run.
struct DeliveryFolders {
    Folder staging;
    Folder incoming;
    // Instances are downloaded into unnamed files and linked into `incoming`, where the system
    // has them; else into named part files and renamed.
    bool unnamed = false;
};

// Opens the viewer's data folder (the parent of `incoming`), creates the staging folder in it
// (0700 when new; an existing one keeps its permissions) and opens both the staging folder and
// `incoming` without following a link, and removes the part files an interrupted run left there.
// Throws PlatformError("errno") when the staging folder cannot be made, and
// ConnectorError(Code::folder) when: either is not a real directory (a link is refused), they lie
// on different devices (the move would be a copy, not a rename), or the staging folder is not this
// user's own or its group or others may write in it (another account could then swap the files
// being proven).
DeliveryFolders prepareStaging(const std::filesystem::path& incoming);

// Removes the part files in `staging` that a run ended by a crash or a kill left: files of this
// user's named as `partFileName` names them. Nothing else there is touched. Runs once a run has
// checked the folder as its own and before it makes files there: one connector runs per user,
// so no other run of this user's is proving a file there meanwhile.
void removeLeftovers(const Folder& staging);
// Whether `name` is one `partFileName` gives.
bool isPartFileName(std::string_view name);

// Whether an unnamed file made in `staging` can be given a name: the kernel, the file system and
// /proc all allow it. The probe leaves nothing behind.
bool unnamedFilesWork(const Folder& staging);

// "<UUID>.part"
std::string partFileName();
// "pralo-connector-<id>-<UUID>.dcm"; `id` has passed the instance id pattern.
std::string deliveredFileName(std::string_view id);

}  // namespace pralo
