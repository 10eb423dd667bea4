#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Descriptor.hpp"
#include "platform/File.hpp"
#include "platform/Result.hpp"

namespace pralo {

// A folder held open by its descriptor, and every call made relative to it: a folder renamed
// away or swapped for a link meanwhile cannot redirect what is read, written or moved. Names
// are single names in this folder, never paths; none of the calls follows a link there.
class Folder {
  public:
    Folder() = default;

    // The folder at `path`; links on the way to it are followed.
    static Result<Folder> open(const std::filesystem::path& path);
    // What a folder of this user's keeps everyone else from, for `openOwn`.
    enum class ClosedTo {
        writes,      // others may still look inside
        everything,  // owner-only: neither group nor others may do anything with it
    };
    // The folder at `path` when what is found there can be believed: a folder itself (a link is
    // refused with ELOOP or ENOTDIR), this user's (else EPERM), closed to others as `closed`
    // says (else EACCES). Links on the way to it are followed.
    static Result<Folder> openOwn(const std::filesystem::path& path,
                                  ClosedTo closed = ClosedTo::writes);

    int fd() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }

    // The folder `name` in this one; a link there is refused (ELOOP or ENOTDIR).
    Result<Folder> openChild(const std::string& name) const;
    // Makes the folder `name` with mode 0700 (less the umask): true when made, false when
    // something of that name is there already.
    Result<bool> makeChild(const std::string& name) const;

    // A new file `name`, owner-only, open for reading and writing; never made over an existing
    // file (EEXIST) nor through a link.
    Result<File> createFile(const std::string& name) const;
    // A new file without a name, owner-only and open for reading and writing: nobody can open,
    // swap or see it until `link` names it, and it vanishes with its descriptor if it never is.
    // Fails (EOPNOTSUPP, EISDIR) where the platform or the file system has no such files.
    Result<File> createUnnamedFile() const;
    // `name`, open for reading, when it is a regular file of this user's with no other name:
    // never through a link (ELOOP), never a FIFO, socket or device (EINVAL; opened without
    // waiting for a writer), never another user's (EPERM), never one with a second name (EMLINK:
    // some other file too, one the connector never wrote here). ENOENT when there is none.
    Result<File> openOwnFile(const std::string& name) const;
    // The same, open for reading and writing, never made.
    Result<File> openOwnFileToWrite(const std::string& name) const;
    // The same, open for appending, made owner-only when missing (kept owner-only when not).
    Result<File> openOwnFileToAppend(const std::string& name) const;

    Result<FileFacts> facts() const;
    Result<FileFacts> factsAt(const std::string& name) const;
    // The mode 0700 exactly, without a write when it already has it; what the folder is then.
    Result<FileFacts> makeOwnerOnly() const;
    // Bytes this user may still write on the folder's file system; absent when the file system
    // tells nothing of its size.
    Result<std::optional<std::uint64_t>> freeBytes() const;
    // The names in it, "." and ".." left out, in no order.
    Result<std::vector<std::string>> names() const;

    // Removes the file (not a folder) `name`.
    Result<void> remove(const std::string& name) const;
    // Gives `fromName` the name `toName`, replacing a file of that name (a link there is
    // replaced, never followed).
    Result<void> renameReplacing(const std::string& fromName, const std::string& toName) const;
    // Moves `fromName` here to `toName` in `to` in one step, failing with EEXIST when `toName`
    // exists, so an existing file is never replaced. Both folders lie on one file system.
    Result<void> moveWithoutReplacing(const std::string& fromName, const Folder& to,
                                      const std::string& toName) const;
    // Gives the unnamed file `file` the name `name` here, failing with EEXIST when `name`
    // exists, so an existing file is never replaced. The file lies on this folder's file system.
    Result<void> link(const File& file, const std::string& name) const;
    // Replaces the file `target` names here with `bytes` so that a reader sees the old content
    // or the new, never a part: a temporary owner-only file made here first, then renamed over
    // it. `durable` also flushes the file before the rename and this folder after it, so the new
    // content survives a power loss once this returns. The temporary file never survives a
    // failure. `target`'s whole path only names it in what the file layer reports.
    Result<void> writeAtomically(const std::filesystem::path& target, std::string_view bytes,
                                 bool durable = false) const;

    // Every file and name of this folder's file system on the disk, in as few steps as the
    // platform allows: one flush for a batch of new files instead of one per file (the files
    // themselves once `File::flushBeforeRename` was called where the platform needs it).
    Result<void> syncFileSystem() const;
    // This folder's own entries (names created, renamed or removed in it) on the disk.
    Result<void> sync() const;

  private:
    explicit Folder(Descriptor fd) : fd_(std::move(fd)) {}
    Descriptor fd_;
};

// `writeAtomically` in the folder `target` lies in, opened for the write.
Result<void> writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                 bool durable = false);

}  // namespace pralo
