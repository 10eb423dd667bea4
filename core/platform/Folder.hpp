#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace pralo {

// A folder held open by its descriptor. Every later step names its files relative to it, so a
// folder renamed away or swapped for a link meanwhile cannot redirect what is written or moved.
class Folder {
  public:
    Folder() = default;
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The folder at `path`; links on the way to it are followed.
    static Folder open(const std::filesystem::path& path, std::error_code& error);
    // The folder `name` directly inside this one; a link there is refused (ELOOP or ENOTDIR).
    Folder openChild(const std::string& name, std::error_code& error) const;
    // The folder at `path` when what is found there can be believed: a folder itself (a link is
    // refused with ELOOP or ENOTDIR), this user's (else EPERM), that no one else may write to
    // (else EACCES). Links on the way to it are followed.
    static Folder openOwn(const std::filesystem::path& path, std::error_code& error);

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    explicit Folder(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// An open file descriptor, closed when this goes.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    void adopt(int fd);
    // Closes now; the errno of a failed close, or 0.
    int reset();

  private:
    int fd_;
};

// `name` in `folder`, open for reading, when it is a regular file of this user's with no other
// name: never through a link (ELOOP), never a FIFO, socket or device (EINVAL; opened without
// waiting for a writer), never another user's (EPERM), never one hard-linked elsewhere (EMLINK).
// ENOENT when there is none.
Descriptor openOwnFile(const Folder& folder, const std::string& name, std::error_code& error);
// The same file open for appending, made owner-only when there is none (and kept so), with the
// same refusals: a FIFO or socket fails at once with EINVAL, whether or not anyone reads it.
Descriptor openOwnFileToAppend(const Folder& folder, const std::string& name,
                               std::error_code& error);

// Which file a name stood for when it was created: a rename can then be bound to it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Moves `fromName` in `from` to `toName` in `to` in one step, failing with EEXIST when `toName`
// exists, so an existing file is never replaced. Both folders must lie on one file system.
std::error_code renameWithoutReplacing(const Folder& from, const std::string& fromName,
                                       const Folder& to, const std::string& toName);

// A new file without a name in `folder`, owner-only and open for reading and writing: nobody can
// open, swap or see it until it is linked somewhere, and it vanishes with its descriptor if it
// never is. Fails (EOPNOTSUPP, EISDIR) where the file system or the kernel has no such files.
Descriptor createUnnamedFile(const Folder& folder, std::error_code& error);

// Gives the unnamed file open as `fd` the name `name` in `to`, failing with EEXIST when `name`
// exists, so an existing file is never replaced. The file must lie on the file system of `to`.
// Needs /proc (the descriptor is linked through /proc/self/fd).
std::error_code linkWithoutReplacing(const Descriptor& file, const Folder& to,
                                     const std::string& name);

// Flushes every file and folder of the file system that holds `folder` to the disk, in one step:
// one flush for a batch of new files instead of one per file.
std::error_code syncFileSystem(const Folder& folder);
// Flushes the folder's own entries (names created, renamed or removed in it).
std::error_code syncFolder(const Folder& folder);

// What the file layer did, for tests that check the order of renames and flushes across
// threads. The product sets no observer.
enum class FileEvent {
    renamed,           // a file took its name by a rename or a link; `what`: the new name
    fileSystemSynced,  // `what`: empty
    fileSynced,        // `what`: the file's path
    folderSynced,      // `what`: empty
    replaced,          // a file replaced atomically; `what`: its path
    removed,           // a file removed; `what`: its path
};
using FileEventObserver = std::function<void(FileEvent, const std::string& what)>;
// Set before the observed work starts and cleared after it ends; not while files are touched.
void observeFileEvents(FileEventObserver observer);
void noteFileEvent(FileEvent event, const std::string& what);

}  // namespace pralo
