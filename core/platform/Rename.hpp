#pragma once

#include <filesystem>
#include <system_error>

namespace pralo {

// Moves `from` to `to` in one step, failing with EEXIST when `to` already exists, so an existing
// file is never replaced. Both must lie on the same file system.
std::error_code renameWithoutReplacing(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

}  // namespace pralo
