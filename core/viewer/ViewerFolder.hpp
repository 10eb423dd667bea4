#pragma once

#include <filesystem>
#include <optional>

namespace pralo {

// True when `folder` looks like a viewer's incoming folder: it is named "INCOMING.noindex"
// exactly, is a directory, has "DATABASE.noindex" beside it, and its parent's name contains
// "osirix" or "horos" in any letter case. Looks at the file system only; never fails.
bool validIncomingFolder(const std::filesystem::path& folder);

// Where the folder chooser starts: the Horos data folder under `home` when there is one, else
// OsiriX's.
std::filesystem::path chooserStart(const std::filesystem::path& home);

// Makes sure a viewer of the folder's family runs: Horos when the data folder's name contains
// "horos" in any letter case, else the OsiriX family (OsiriX MD, OsiriX Lite, OsiriX, in that
// order of preference), looked up under `appsRoot`/Applications ("/" in the product). When no
// installed bundle of the family runs, the first installed one is started and not waited for.
// Returns the bundle it started, if any; never fails.
std::optional<std::filesystem::path> ensureViewerRunning(const std::filesystem::path& folder,
                                                         const std::filesystem::path& appsRoot);

}  // namespace pralo
