#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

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
    // The instances whose partial files an earlier run of this transfer kept.
    std::unordered_set<std::string> kept;
};

// Opens the viewer's data folder (the parent of `incoming`), creates the staging folder in it
// (0700 when new; an existing one keeps its permissions) and opens both the staging folder and
// `incoming` without following a link, and removes the part files an interrupted run left there.
// Throws PlatformError("errno") when the staging folder cannot be made, and
// ConnectorError(Code::folder) when: either is not a real directory (a link is refused), they lie
// on different devices (the move would be a copy, not a rename), or the staging folder is not this
// user's own or its group or others may write in it (another account could then swap the files
// being proven).
//
// Partial files (`partialFileName`) and their records stay only when the record binds them to
// `transferKey` (`urlKey` of the transfer's URL), so the run can continue them; every other one
// goes with the part files.
DeliveryFolders prepareStaging(const std::filesystem::path& incoming,
                               std::string_view transferKey = {});

// Removes the part files in `staging` that a run ended by a crash or a kill left: files of this
// user's named as `partFileName` names them, and the partial files and records of any transfer
// but `transferKey`'s (a partial without its record too). Nothing else there is touched. Runs
// once a run has checked the folder as its own and before it makes files there: one connector
// runs per user, so no other run of this user's is proving a file there meanwhile.
// Returns the ids whose partial files stay.
std::unordered_set<std::string> removeLeftovers(const Folder& staging,
                                                std::string_view transferKey = {});

// What a cut download of an instance kept for a later run: "<id>.partial", the body's first
// bytes, and beside it "<id>.partial-record", what binds them to the transfer and what its first
// answer said of the whole. Both owner-only in the staging folder.
std::string partialFileName(std::string_view id);
std::string partialRecordName(std::string_view id);
struct PartialRecord {
    std::string transferKey;
    std::string id;
    std::uint64_t total = 0;
    std::string digest;  // "X-Dicom-MD5", lower case
    std::string type;    // Content-Type, as sent
};
std::string encodePartialRecord(const PartialRecord& record);
// Strict: anything but what `encodePartialRecord` writes is none.
std::optional<PartialRecord> decodePartialRecord(std::string_view text);
// The partial file `id` left for `transferKey`, open for reading and writing, and its record;
// none when either is missing or not to be believed (not this user's own regular file with one
// name, a record of another transfer or instance).
struct KeptPartial {
    File file;
    PartialRecord record;
};
std::optional<KeptPartial> keptPartial(const Folder& staging, std::string_view transferKey,
                                       std::string_view id);
// Removes the partial file and record of `id`, where there are any.
void removePartial(const Folder& staging, std::string_view id);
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
