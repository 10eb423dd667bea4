#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pralo {

// A hidden sibling of the viewer's incoming folder where instances are downloaded and proven
// before one rename puts them in place.
inline constexpr std::string_view stagingFolderName = ".pralo-connector-staging";

// The folder a path names, without a trailing separator ("a/INCOMING.noindex/" ->
// "a/INCOMING.noindex").
std::filesystem::path folderPath(const std::filesystem::path& folder);

// Creates the staging folder beside `incoming` (0700 when new) and checks that both are real
// directories (a symbolic link is refused) on the same device, so the final move is an atomic
// rename and never a copy. Throws PlatformError("errno") when it cannot be created, and
// ConnectorError("folder") when the checks refuse.
std::filesystem::path prepareStaging(const std::filesystem::path& incoming);

// "<staging>/<UUID>.part"
std::filesystem::path partFilePath(const std::filesystem::path& staging);
// "<incoming>/pralo-connector-<id>-<UUID>.dcm"; `id` has passed the instance id pattern.
std::filesystem::path deliveredFilePath(const std::filesystem::path& incoming, std::string_view id);

}  // namespace pralo
