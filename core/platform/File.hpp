#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Descriptor.hpp"
#include "platform/Result.hpp"

namespace pralo {

// Which file a name stood for when it was opened or created: a rename can then be bound to it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What a descriptor or a name stands for.
struct FileFacts {
    FileIdentity identity;
    std::uint64_t size = 0;
    bool regular = false;
    bool folder = false;
    bool link = false;
    bool mine = false;            // owned by this user
    bool othersMayWrite = false;  // group or others may write
    bool ownerOnly = false;       // neither group nor others may do anything with it
    unsigned names = 0;           // hard links: one for a file nobody else can reach by name
};

// A file's bytes mapped into memory and shared with the file: what is stored there is the
// file's content for every reader at once, with no system call per change. Unmapped when this
// goes.
class SharedMapping {
  public:
    SharedMapping() = default;
    SharedMapping(char* data, std::size_t size) : data_(data), size_(size) {}
    ~SharedMapping();
    SharedMapping(SharedMapping&& other) noexcept;
    SharedMapping& operator=(SharedMapping&& other) noexcept;
    SharedMapping(const SharedMapping&) = delete;
    SharedMapping& operator=(const SharedMapping&) = delete;

    char* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// An open file, closed when this goes. Made by a `Folder`, relative to it.
class File {
  public:
    File() = default;
    explicit File(Descriptor descriptor) : fd_(std::move(descriptor)) {}

    int fd() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }

    // Writes all of `bytes` at the file's offset.
    Result<void> writeAll(std::string_view bytes) const;
    // Up to `size` bytes at the file's offset; 0 at its end.
    Result<std::size_t> readSome(char* into, std::size_t size) const;
    // Up to `size` bytes from `offset`, leaving the file's offset alone; 0 at its end.
    Result<std::size_t> readAt(std::uint64_t offset, char* into, std::size_t size) const;
    // The whole file from its offset, when it holds at most `cap` bytes: EFBIG when it is
    // longer, or grows longer while it is read.
    Result<std::string> readWhole(std::size_t cap) const;
    Result<FileFacts> facts() const;
    // The mode 0600 exactly, whatever the umask or a default ACL made of it, without a write
    // when it already has it; what the file is then.
    Result<FileFacts> makeOwnerOnly() const;
    // Bytes this user may still write on the file system that holds the file; absent when the
    // file system tells nothing of its size.
    Result<std::optional<std::uint64_t>> freeBytes() const;
    // This process's lock on the whole file, taken without waiting: false when another process
    // (or another opening of the file) holds it. It lasts until the file is closed.
    Result<bool> tryLock() const;

    // Makes it `size` bytes long: cut, or grown with zero bytes (that take no room on the disk
    // until written, where the file system allows).
    Result<void> resize(std::uint64_t size) const;
    // Moves the file's offset, where the next write goes, to `offset`.
    Result<void> seekTo(std::uint64_t offset) const;
    // Its first `size` bytes, mapped for reading and writing and shared with the file (it must be
    // open for both and hold them).
    Result<SharedMapping> mapShared(std::size_t size) const;

    // Its bytes and facts on the disk, surviving a power loss once this returns.
    Result<void> sync() const;
    // Its bytes reach the disk before any later change of its name does, where the platform's
    // flush of a whole file system (`Folder::syncFileSystem`) does not already promise that.
    Result<void> flushBeforeRename() const;

    Result<void> close() { return fd_.close(); }

  private:
    Descriptor fd_;
};

}  // namespace pralo
