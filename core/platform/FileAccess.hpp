#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Folder.hpp"

namespace pralo {

// Files reached through a descriptor or relative to a held folder: the system calls the
// connector's own layers would otherwise make themselves.

// A new file `name` in `folder`, owner-only and open for reading and writing; never made over an
// existing file (EEXIST) nor through a link.
Descriptor createNewFile(const Folder& folder, const std::string& name, std::error_code& error);
// Makes the folder `name` in `folder` with mode 0700 (less the umask); false with no error when
// something of that name is there already.
bool makeFolder(const Folder& folder, const std::string& name, std::error_code& error);
// Removes the file (not a folder) `name` from `folder`.
std::error_code removeFile(const Folder& folder, const std::string& name);
// Gives `fromName` in `folder` the name `toName` there, in one step, replacing a file of that
// name (a link there is replaced, never followed).
std::error_code renameReplacing(const Folder& folder, const std::string& fromName,
                                const std::string& toName);
// The names in `folder`, "." and ".." left out, in no order.
std::vector<std::string> namesIn(const Folder& folder, std::error_code& error);

// Writes all of `bytes` at the file's offset.
std::error_code writeAll(const Descriptor& file, std::string_view bytes);
// Reads up to `size` bytes at the offset of `fd`; 0 at the file's end.
std::size_t readSome(int fd, char* into, std::size_t size, std::error_code& error);
// The whole file, when it holds at most `cap` bytes: EFBIG when it is longer, or grows longer
// while it is read.
std::string readWhole(const Descriptor& file, std::size_t cap, std::error_code& error);

// What a descriptor or a name stands for.
struct FileFacts {
    FileIdentity identity;
    bool folder = false;
    bool link = false;
    bool mine = false;            // owned by this user
    bool othersMayWrite = false;  // group or others may write
};
std::optional<FileFacts> factsOf(int fd, std::error_code& error);
// `name` in `folder`, not following a link.
std::optional<FileFacts> factsAt(const Folder& folder, const std::string& name,
                                 std::error_code& error);
// Gives the file or folder open as `fd` the mode 0600 (a file) or 0700 (a folder) exactly,
// whatever the umask or a default ACL made of it, without a write when it already has it;
// `identity`, when given, is the file's.
std::error_code makeOwnerOnly(int fd, FileIdentity* identity = nullptr);

// Bytes this user may still write on the file system that holds `fd`; absent with no error when
// the file system tells nothing of its size.
std::optional<std::uint64_t> freeBytes(int fd, std::error_code& error);

}  // namespace pralo
