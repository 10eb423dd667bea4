/*
 * Makes missing folders with owner-only permissions and then judges the one asked for, at three
 * levels of strictness. The plain creation accepts whatever folder it finds at the end. The other
 * two functions start with it, then open the folder through Folder and decide from what was
 * opened: one tightens permissions that are too wide, the other changes nothing and refuses with
 * words for the user.
 */
#include "platform/PrivateFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/Folder.hpp"
#include "platform/SystemError.hpp"

namespace pralo {

Result<void> createPrivateFolders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    // Collected deepest first and made in reverse, since mkdir needs the parent: with only /a
    // present, /a/b/c gives [/a/b/c, /a/b], and /a/b is made first.
    std::filesystem::path at = folder;
    std::error_code ec;
    while (!at.empty() && !std::filesystem::exists(at, ec)) {
        missing.push_back(at);
        // Ends the climb at a root, which is its own parent, and at a relative name of one part,
        // which has none.
        if (!at.has_parent_path() || at.parent_path() == at) break;
        at = at.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // made meanwhile by someone else: keep it as it is
            return lastError();
        }
        // mkdir applies the umask; a folder made here is exactly owner-only.
        if (::chmod(it->c_str(), 0700) != 0) return lastError();
    }
    // An entry skipped for EEXIST may be a plain file, so the result is checked; stat follows
    // links, so a link to a folder passes here.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return lastError();
    if (!S_ISDIR(info.st_mode)) return errorOf(std::errc::not_a_directory);
    return done();
}

Result<void> ensureOwnerOnlyFolder(const std::filesystem::path& folder) {
    if (const auto made = createPrivateFolders(folder); !made) return made;
    const auto parent = Folder::open(folder.has_parent_path() ? folder.parent_path() : ".");
    if (!parent) return parent.error();
    const auto own = parent->openChild(folder.filename().string());
    if (!own) return own.error();
    // Owner and permissions are read from the opened folder and changed through it, rather than by
    // looking up the path again.
    const auto facts = own->facts();
    if (!facts) return facts.error();
    if (!facts->mine) return errorOf(std::errc::operation_not_permitted);
    if (facts->ownerOnly) return done();
    if (const auto closed = own->makeOwnerOnly(); !closed) return closed.error();
    return done();
}

Result<void, FolderRefusal> ensurePrivateFolder(const std::filesystem::path& folder) {
    using Refused = Result<void, FolderRefusal>;
    if (const auto made = createPrivateFolders(folder); !made)
        return Refused(FolderRefusal{made.error(), "cannot be made: " + made.error().message()});
    const auto own = Folder::openOwn(folder);
    // On success error() is the empty code, so neither comparison matches and both may come before
    // the test of `own`.
    if (own.error() == std::errc::permission_denied)
        return Refused(FolderRefusal{own.error(), "can be written by other users"});
    if (own.error() == std::errc::operation_not_permitted)
        return Refused(FolderRefusal{own.error(), "belongs to another user"});
    if (!own) {
        // Only picks a clearer message: opening has already failed by now.
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return Refused(FolderRefusal{errorOf(std::errc::too_many_symbolic_link_levels),
                                         "is a symbolic link"});
        return Refused(FolderRefusal{own.error(), "cannot be opened: " + own.error().message()});
    }
    // Adding an entry to a folder takes both write and search permission; AT_EACCESS asks for the
    // effective user, the one file calls are checked against.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return Refused(FolderRefusal{lastError(), "cannot be written"});
    return Refused();
}

}  // namespace pralo
