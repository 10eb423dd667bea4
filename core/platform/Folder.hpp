#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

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

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    explicit Folder(int fd) : fd_(fd) {}
    int fd_ = -1;
};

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

// Flushes every file and folder of the file system that holds `folder` to the disk, in one step:
// one flush for a batch of new files instead of one per file.
std::error_code syncFileSystem(const Folder& folder);
// Flushes the folder's own entries (names created, renamed or removed in it).
std::error_code syncFolder(const Folder& folder);

// What the file layer did, for tests that check the order of renames and flushes across
// threads. The product sets no observer.
enum class FileEvent {
    renamed,           // `what`: the new name
    fileSystemSynced,  // `what`: empty
    fileSynced,        // `what`: the file's path
    folderSynced,      // `what`: empty
    replaced,          // a file replaced atomically; `what`: its path
};
using FileEventObserver = std::function<void(FileEvent, const std::string& what)>;
// Set before the observed work starts and cleared after it ends; not while files are touched.
void observeFileEvents(FileEventObserver observer);
void noteFileEvent(FileEvent event, const std::string& what);

}  // namespace pralo
