#include "platform/Folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileEvents.hpp"
#include "platform/FileFacts.hpp"
#include "platform/SystemError.hpp"
#include "platform/Uuid.hpp"

namespace pralo {

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// `file` when it is a regular file of this user's with one name; see `openOwnFile`.
Result<File> ownFile(int fd) {
    // A FIFO without a reader, or a socket, cannot be opened for writing without waiting.
    if (fd < 0) return errno == ENXIO ? errorOf(std::errc::invalid_argument) : lastError();
    File file{Descriptor(fd)};
    const auto facts = file.facts();
    if (!facts) return facts.error();
    if (!facts->regular) return errorOf(std::errc::invalid_argument);
    if (!facts->mine) return errorOf(std::errc::operation_not_permitted);
    // A second name makes it some other file too, one the connector never wrote there.
    if (facts->names != 1) return errorOf(std::errc::too_many_links);
    // Reading or writing a regular file never waits; the flag was only for what it might have
    // been.
    ::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

}  // namespace

Result<Folder> Folder::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), folderFlags);
    if (fd < 0) return lastError();
    return Folder(Descriptor(fd));
}

Result<Folder> Folder::openOwn(const std::filesystem::path& path, ClosedTo closed) {
    const int fd = ::open(path.c_str(), folderFlags | O_NOFOLLOW);
    if (fd < 0) return lastError();
    Folder folder{Descriptor(fd)};
    const auto facts = folder.facts();
    if (!facts) return facts.error();
    if (!facts->mine) return errorOf(std::errc::operation_not_permitted);
    if (closed == ClosedTo::everything ? !facts->ownerOnly : facts->othersMayWrite)
        return errorOf(std::errc::permission_denied);
    return folder;
}

Result<Folder> Folder::openChild(const std::string& name) const {
    const int fd = ::openat(this->fd(), name.c_str(), folderFlags | O_NOFOLLOW);
    if (fd < 0) return lastError();
    return Folder(Descriptor(fd));
}

Result<bool> Folder::makeChild(const std::string& name) const {
    if (::mkdirat(fd(), name.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    return lastError();
}

Result<File> Folder::createFile(const std::string& name) const {
    const int fd = ::openat(this->fd(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return lastError();
    return File(Descriptor(fd));
}

Result<File> Folder::openOwnFile(const std::string& name) const {
    return ownFile(::openat(fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

Result<File> Folder::openOwnFileToWrite(const std::string& name) const {
    return ownFile(::openat(fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

Result<File> Folder::openOwnFileToAppend(const std::string& name) const {
    auto file = ownFile(
        ::openat(fd(), name.c_str(),
                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) return file;
    // Kept owner-only however it came (an older file, a wider umask).
    if (::fchmod(file->fd(), 0600) != 0) return lastError();
    return file;
}

Result<FileFacts> Folder::facts() const {
    return factsOfDescriptor(fd());
}

Result<FileFacts> Folder::factsAt(const std::string& name) const {
    struct stat info {};
    if (::fstatat(fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    return factsFrom(info);
}

Result<FileFacts> Folder::makeOwnerOnly() const {
    return makeDescriptorOwnerOnly(fd());
}

Result<std::optional<std::uint64_t>> Folder::freeBytes() const {
    return freeBytesOf(fd());
}

Result<std::vector<std::string>> Folder::names() const {
    // fdopendir takes the descriptor it is given: the folder keeps its own.
    const int copy = ::openat(fd(), ".", folderFlags);
    if (copy < 0) return lastError();
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        const auto error = lastError();
        ::close(copy);
        return error;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const auto error = lastError();
    ::closedir(listing);
    if (error.value() != 0) return error;
    return names;
}

Result<void> Folder::remove(const std::string& name) const {
    if (::unlinkat(fd(), name.c_str(), 0) != 0) return lastError();
    noteFileEvent(FileEvent::removed, name);
    return done();
}

Result<void> Folder::renameReplacing(const std::string& fromName, const std::string& toName) const {
    if (::renameat(fd(), fromName.c_str(), fd(), toName.c_str()) != 0) return lastError();
    return done();
}

Result<void> Folder::writeAtomically(const std::filesystem::path& target, std::string_view bytes,
                                     bool durable) const {
    const std::string name = target.filename().string();
    std::string hidden(".");  // built step by step: GCC 12 warns wrongly on "." + string at -O3
    hidden += name;
    hidden += '.';
    hidden += newUuid();

    // Owner-only before any byte is written, and never through a link.
    auto file = createFile(hidden);
    if (!file) return file.error();
    const auto owned = file->makeOwnerOnly();  // the umask may have taken more
    Result<void> written = owned ? done() : Result<void>(owned.error());
    if (written) written = file->writeAll(bytes);
    if (written && durable) {
        written = file->sync();
        if (written) {
            const std::filesystem::path folder =
                target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
            noteFileEvent(FileEvent::fileSynced, (folder / hidden).string());
        }
    }
    if (const auto closed = file->close(); written && !closed) written = closed;
    if (written) written = renameReplacing(hidden, name);
    if (!written) {
        (void)::unlinkat(fd(), hidden.c_str(), 0);
        return written;
    }
    noteFileEvent(FileEvent::replaced, target.string());
    // The new name lasts only once the folder holding it is flushed too.
    if (durable) return sync();
    return done();
}

Result<void> writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                 bool durable) {
    // Every step names its file relative to the folder held here: the folder swapped for another
    // meanwhile cannot redirect the bytes.
    const auto folder =
        Folder::open(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
    if (!folder) return folder.error();
    return folder->writeAtomically(target, bytes, durable);
}

}  // namespace pralo
