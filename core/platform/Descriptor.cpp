/*
 * Keeps one owner per descriptor by leaving -1 behind whenever it is given up.
 */
#include "platform/Descriptor.hpp"

#include <unistd.h>

#include "platform/SystemError.hpp"

namespace pralo {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Result<void> Descriptor::close() {
    if (fd_ < 0) return done();
    // Forgotten before the call, so even a failed close is never repeated.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return lastError();
    return done();
}

}  // namespace pralo
