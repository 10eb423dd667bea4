/*
 * Carries out the operations of an open file as POSIX calls, with a failure returned as a Result.
 * Calls that a signal may interrupt are repeated on EINTR, so callers don't see it. writeAll,
 * readSome and readWhole move the descriptor's shared offset, whereas readAt and resize leave it
 * alone. A SharedMapping owns its pages separately from the File that made it and may outlive it.
 */
#include "platform/File.hpp"

#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include "platform/FileFacts.hpp"
#include "platform/SystemError.hpp"

namespace pralo {

SharedMapping::~SharedMapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

SharedMapping::SharedMapping(SharedMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedMapping& SharedMapping::operator=(SharedMapping&& other) noexcept {
    if (this != &other) {
        // The old pages go first, since their address is overwritten next; null means there is
        // nothing to unmap.
        if (data_ != nullptr) ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

Result<void> File::resize(std::uint64_t size) const {
    for (;;) {
        if (::ftruncate(fd(), static_cast<off_t>(size)) == 0) return done();
        if (errno != EINTR) return lastError();
    }
}

Result<void> File::seekTo(std::uint64_t offset) const {
    if (::lseek(fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return lastError();
    return done();
}

Result<SharedMapping> File::mapShared(std::size_t size) const {
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd(), 0);
    // mmap reports failure with MAP_FAILED, which is not null: wrapped in a SharedMapping, it
    // would later be unmapped as if it were real.
    if (data == MAP_FAILED) return lastError();
    return SharedMapping(static_cast<char*>(data), size);
}

Result<void> File::writeAll(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        // A write may take fewer bytes than offered: after 4 of 10, the loop goes on with the
        // remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return done();
}

Result<std::size_t> File::readSome(char* into, std::size_t size) const {
    for (;;) {
        const ssize_t n = ::read(fd(), into, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return lastError();
    }
}

Result<std::size_t> File::readAt(std::uint64_t offset, char* into, std::size_t size) const {
    for (;;) {
        const ssize_t n = ::pread(fd(), into, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return lastError();
    }
}

Result<std::string> File::readWhole(std::size_t cap) const {
    const auto known = facts();
    if (!known) return known.error();
    if (known->size > cap) return errorOf(std::errc::file_too_large);
    // One byte more than it said: a file that grew meanwhile shows it.
    std::string text(static_cast<std::size_t>(known->size) + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const auto n = readSome(text.data() + got, text.size() - got);
        if (!n) return n.error();
        if (*n == 0) break;
        got += *n;
    }
    // With a cap of 10 and a file of 10 bytes, the buffer holds 11; an eleventh byte read means
    // the file outgrew the cap.
    if (got > cap) return errorOf(std::errc::file_too_large);
    // Drops the spare byte, and more when the file shrank while it was read.
    text.resize(got);
    return text;
}

Result<FileFacts> File::facts() const {
    return factsOfDescriptor(fd());
}

Result<FileFacts> File::makeOwnerOnly() const {
    return makeDescriptorOwnerOnly(fd());
}

Result<std::optional<std::uint64_t>> File::freeBytes() const {
    return freeBytesOf(fd());
}

Result<bool> File::tryLock() const {
    for (;;) {
        if (::flock(fd(), LOCK_EX | LOCK_NB) == 0) return true;
        // Held elsewhere is an ordinary answer, not an error.
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return lastError();
    }
}

}  // namespace pralo
