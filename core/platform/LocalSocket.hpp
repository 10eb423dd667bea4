#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Descriptor.hpp"
#include "platform/Folder.hpp"
#include "platform/Result.hpp"

namespace pralo {

// One end of a Unix-domain stream connection between two processes of this user's: each end
// checks the user at the other (EPERM for anyone else) before a byte is sent or read. Nothing
// here blocks: every wait ends by its deadline (ETIMEDOUT), and writing to a connection the
// other end closed fails (EPIPE) rather than raising SIGPIPE. Needs no event loop, so a process
// can use it before it has one.
class LocalSocket {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    LocalSocket() = default;

    // Whether a socket can be named `path` at all (the system's address has room for so many
    // bytes).
    static bool canBeNamed(const std::filesystem::path& path);

    // Connected to whoever listens at `path`: ENOENT when there is no socket, ECONNREFUSED when
    // nobody listens on it (one left behind), ETIMEDOUT when the listener's backlog stays full
    // until `deadline`, ENAMETOOLONG when no socket can be named so.
    static Result<LocalSocket> connect(const std::filesystem::path& path, Deadline deadline);

    int fd() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }

    // All of `bytes`, waiting for room until `deadline`.
    Result<void> sendAll(std::string_view bytes, Deadline deadline) const;
    // Up to `size` bytes of what has arrived, without waiting: 0 once the other end has closed,
    // EAGAIN while nothing is there.
    Result<std::size_t> receiveSome(char* into, std::size_t size) const;
    // The same, waiting until something arrives or `deadline` passes.
    Result<std::size_t> receive(char* into, std::size_t size, Deadline deadline) const;

    Result<void> close() { return fd_.close(); }

  private:
    friend class LocalListener;
    explicit LocalSocket(Descriptor fd) : fd_(std::move(fd)) {}
    Descriptor fd_;
};

// A Unix-domain stream socket listening at a path, owner-only, for this user's processes alone.
// Its name goes when it is closed.
class LocalListener {
  public:
    LocalListener() = default;
    ~LocalListener();
    LocalListener(LocalListener&& other) noexcept = default;
    LocalListener& operator=(LocalListener&& other) noexcept;
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;

    // Listens at `path`. Whatever stands at that name (a socket left behind by a listener that
    // is gone) is removed first, though never a folder: only a process that alone may listen
    // there (it holds the lock that says so) may call this.
    static Result<LocalListener> listen(const std::filesystem::path& path);

    int fd() const { return fd_.get(); }

    // The next connection waiting, without waiting for one: absent when none is. A connection
    // from another user is closed unread and passed over.
    Result<std::optional<LocalSocket>> accept() const;

    // Stops listening and removes the name.
    void close();

  private:
    LocalListener(Descriptor fd, Folder folder, std::string name)
        : fd_(std::move(fd)), folder_(std::move(folder)), name_(std::move(name)) {}
    Descriptor fd_;
    Folder folder_;  // where its name is
    std::string name_;
};

}  // namespace pralo
