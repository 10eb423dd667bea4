#pragma once

#include <utility>

#include "platform/Result.hpp"

namespace pralo {

// The one owner of an open file descriptor (a file, a folder, a socket, a lock): closed when
// this goes.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { (void)close(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; what a failed close said (the last write of a file may fail only there).
    Result<void> close();

  private:
    int fd_;
};

}  // namespace pralo
