#include "platform/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/FileAccess.hpp"
#include "platform/Folder.hpp"
#include "platform/Uuid.hpp"

namespace pralo {

namespace {
std::error_code lastError() {
    return {errno, std::generic_category()};
}
}  // namespace

std::error_code writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                    bool durable) {
    const std::filesystem::path folderPath =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Every step names its file relative to the folder held here: the folder swapped for another
    // meanwhile cannot redirect the bytes.
    std::error_code error;
    const Folder folder = Folder::open(folderPath, error);
    if (error) return error;
    return writeFileAtomically(folder, target, bytes, durable);
}

std::error_code writeFileAtomically(const Folder& folder, const std::filesystem::path& target,
                                    std::string_view bytes, bool durable) {
    const std::filesystem::path folderPath =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const std::string name = target.filename().string();
    std::string hidden(".");  // built step by step: GCC 12 warns wrongly on "." + string at -O3
    hidden += name;
    hidden += '.';
    hidden += newUuid();

    // Owner-only before any byte is written, and never through a link.
    std::error_code failure;
    Descriptor file = createNewFile(folder, hidden, failure);
    if (failure) return failure;

    if (fchmod(file.get(), 0600) != 0) failure = lastError();  // the umask may have taken more
    if (!failure) failure = writeAll(file, bytes);
    if (!failure && durable) {
        if (fsync(file.get()) != 0)
            failure = lastError();
        else
            noteFileEvent(FileEvent::fileSynced, (folderPath / hidden).string());
    }
    if (const int closed = file.reset(); closed != 0 && !failure)
        failure = {closed, std::generic_category()};
    if (!failure && ::renameat(folder.fd(), hidden.c_str(), folder.fd(), name.c_str()) != 0)
        failure = lastError();
    if (failure) {
        (void)removeFile(folder, hidden);
        return failure;
    }
    noteFileEvent(FileEvent::replaced, target.string());
    // The new name lasts only once the folder holding it is flushed too.
    if (durable) return syncFolder(folder);
    return {};
}

std::error_code createPrivateFolders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    std::filesystem::path at = folder;
    std::error_code ec;
    // Collects the deepest folder first: for /a/b/c with just /a present the list is /a/b/c, /a/b,
    // and the next loop goes backwards so that each parent exists before its child. The break ends
    // the walk at a relative path's first part or at a root.
    while (!at.empty() && !std::filesystem::exists(at, ec)) {
        missing.push_back(at);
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
    struct stat info {};
    // The name may have been a plain file all along, or become one meanwhile. stat follows links,
    // so a link to a folder passes here.
    if (::stat(folder.c_str(), &info) != 0) return lastError();
    if (!S_ISDIR(info.st_mode)) return {ENOTDIR, std::generic_category()};
    return {};
}

std::error_code ensurePrivateFolder(const std::filesystem::path& folder, std::string* problem) {
    const auto said = [problem](std::error_code error, std::string why) {
        if (problem) *problem = std::move(why);
        return error;
    };
    if (const auto error = createPrivateFolders(folder))
        return said(error, "cannot be made: " + error.message());
    std::error_code error;
    (void)Folder::openOwn(folder, error);
    if (error == std::errc::permission_denied) return said(error, "can be written by other users");
    if (error == std::errc::operation_not_permitted) return said(error, "belongs to another user");
    if (error) {
        // openOwn can report a link as ENOTDIR, just as for a plain file; lstat looks at the name
        // itself and turns that case into ELOOP.
        struct stat info {};
        const bool link = ::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
        return said(link ? std::error_code(ELOOP, std::generic_category()) : error,
                    link ? "is a symbolic link" : "cannot be opened: " + error.message());
    }
    // A folder that passed openOwn may still have mode 0500 or lie on a read-only file system.
    // AT_EACCESS tests the effective user, the one openOwn compares with.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return said(lastError(), "cannot be written");
    return {};
}

}  // namespace pralo
