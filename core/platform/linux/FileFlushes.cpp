// How files are made, named and flushed on Linux: unnamed files (O_TMPFILE) linked in through
// /proc, renames that never replace (renameat2), and one flush per file system (syncfs) that
// covers every file's bytes and names at once.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "platform/FileEvents.hpp"
#include "platform/Folder.hpp"
#include "platform/SystemError.hpp"

namespace pralo {

Result<File> Folder::createUnnamedFile() const {
    const int fd = ::openat(this->fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return lastError();
    return File(Descriptor(fd));
}

Result<void> Folder::link(const File& file, const std::string& name) const {
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
    if (::linkat(AT_FDCWD, self.c_str(), fd(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return lastError();
    noteFileEvent(FileEvent::named, name);
    return done();
}

Result<void> Folder::moveWithoutReplacing(const std::string& fromName, const Folder& to,
                                          const std::string& toName) const {
    if (::renameat2(fd(), fromName.c_str(), to.fd(), toName.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return lastError();
        // File systems without the flag: a hard link also refuses an existing name.
        if (::linkat(fd(), fromName.c_str(), to.fd(), toName.c_str(), 0) != 0) return lastError();
        ::unlinkat(fd(), fromName.c_str(), 0);
    }
    noteFileEvent(FileEvent::named, toName);
    return done();
}

Result<void> Folder::syncFileSystem() const {
    if (::syncfs(fd()) != 0) return lastError();
    noteFileEvent(FileEvent::fileSystemSynced, {});
    return done();
}

Result<void> Folder::sync() const {
    if (::fsync(fd()) != 0) return lastError();
    noteFileEvent(FileEvent::folderSynced, {});
    return done();
}

Result<void> File::sync() const {
    if (::fsync(fd()) != 0) return lastError();
    return done();
}

Result<void> File::flushBeforeRename() const {
    return done();  // the file system's flush covers the file's bytes with its new name
}

}  // namespace pralo
