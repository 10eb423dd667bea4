// How files are made, named and flushed on macOS: no unnamed files (a named part file is proven
// and renamed instead), renames that never replace (renameatx_np with RENAME_EXCL), and no call
// that flushes a whole volume: each file is flushed before its rename (F_BARRIERFSYNC), then the
// incoming folder once per window with F_FULLFSYNC, which also empties the drive's cache, as a
// plain fsync there does not.
#include <cerrno>
#include <string>

#include "platform/FileEvents.hpp"
#include "platform/Folder.hpp"
#include "platform/SystemError.hpp"
#include "platform/macos/Sdk.hpp"

namespace pralo {

namespace {

Result<void> fullSync(int fd) {
    if (::fcntl(fd, F_FULLFSYNC) != 0) return lastError();
    return done();
}

}  // namespace

Result<File> Folder::createUnnamedFile() const {
    return errorOf(std::errc::operation_not_supported);
}

Result<void> Folder::link(const File&, const std::string&) const {
    return errorOf(std::errc::operation_not_supported);
}

Result<void> Folder::moveWithoutReplacing(const std::string& fromName, const Folder& to,
                                          const std::string& toName) const {
    if (::renameatx_np(fd(), fromName.c_str(), to.fd(), toName.c_str(), RENAME_EXCL) != 0)
        return lastError();
    noteFileEvent(FileEvent::named, toName);
    return done();
}

Result<void> Folder::syncFileSystem() const {
    // The files were flushed before their renames; this makes their names and everything the
    // drive still caches last.
    if (const auto synced = fullSync(fd()); !synced) return synced;
    noteFileEvent(FileEvent::fileSystemSynced, {});
    return done();
}

Result<void> Folder::sync() const {
    if (const auto synced = fullSync(fd()); !synced) return synced;
    noteFileEvent(FileEvent::folderSynced, {});
    return done();
}

Result<void> File::sync() const {
    return fullSync(fd());
}

Result<void> File::flushBeforeRename() const {
    if (::fcntl(fd(), F_BARRIERFSYNC) != 0) return lastError();
    noteFileEvent(FileEvent::fileSynced, {});
    return done();
}

}  // namespace pralo
