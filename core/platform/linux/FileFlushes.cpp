// How files are made, named and flushed on Linux: unnamed files (O_TMPFILE) linked in by their
// descriptor (or through /proc on older kernels), renames that never replace (renameat2), and one
// flush per file system (syncfs) that covers every file's bytes and names at once.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

namespace {

// Whether the kernel names an unnamed file from its descriptor alone: Linux 6.10 and later do
// for the file's own opener, earlier ones only for a privileged caller and refuse others as if
// the file were missing. Learnt at the first such refusal, so an older kernel costs one failed
// call in all.
std::atomic<bool> linksByDescriptor{true};

}  // namespace

Result<void> Folder::link(const File& file, const std::string& name) const {
    // By its descriptor the file is not looked up anew through /proc, whose walk was a quarter
    // of the link's cost.
    const bool tried = linksByDescriptor.load(std::memory_order_relaxed);
    if (tried) {
        if (::linkat(file.fd(), "", fd(), name.c_str(), AT_EMPTY_PATH) == 0) {
            noteFileEvent(FileEvent::named, name);
            return done();
        }
        if (errno != ENOENT) return lastError();
    }
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd());
    if (::linkat(AT_FDCWD, self.c_str(), fd(), name.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return lastError();
    if (tried) linksByDescriptor.store(false, std::memory_order_relaxed);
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
