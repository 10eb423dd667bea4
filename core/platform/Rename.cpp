/*
 * Moves a file by path, without a held folder, and refuses a target name that is taken.
 */
#include "platform/Rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace pralo {

std::error_code renameWithoutReplacing(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
#if defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
    return {errno, std::generic_category()};
#else
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EEXIST returns here; only a missing flag or system call leads to the link and unlink below,
    // which need one file system as well.
    if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
    // File systems without the flag: a hard link also refuses an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
    ::unlink(from.c_str());
    return {};
#endif
}

}  // namespace pralo
