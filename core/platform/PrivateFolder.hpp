#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/Result.hpp"

namespace pralo {

// Creates `folder` and its missing parents, each new one with mode 0700; existing folders keep
// their permissions.
Result<void> createPrivateFolders(const std::filesystem::path& folder);

// `folder` as `createPrivateFolders` makes it; where it stands already as a folder of this
// user's (not a link) that others may reach, as an older version may have left it, it is made
// owner-only again. Another user's folder is left as it is (EPERM).
Result<void> ensureOwnerOnlyFolder(const std::filesystem::path& folder);

// Why a folder cannot hold the connector's own files: the error, and the words the user and the
// log are given ("belongs to another user").
struct FolderRefusal {
    std::error_code error;
    std::string why;
};

// A folder the connector keeps its own files in, and believes what it finds there: made as
// `createPrivateFolders` makes it when missing; when it exists, it must be a folder itself (not a
// link to one) of this user's that no one else may write to, and this user must be able to write
// to it.
Result<void, FolderRefusal> ensurePrivateFolder(const std::filesystem::path& folder);

}  // namespace pralo
