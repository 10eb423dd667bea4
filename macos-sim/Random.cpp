#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "MacSdk.h"

// Built only where the C library has no arc4random_buf of its own.
extern "C" void arc4random_buf(void* buf, size_t nbytes) {
    auto* next = static_cast<unsigned char*>(buf);
    while (nbytes > 0) {
        const ssize_t n = ::getrandom(next, nbytes, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The call cannot fail; without a random source nothing that needs one may go on.
            std::perror("macos-sim: arc4random_buf: getrandom");
            std::abort();
        }
        next += n;
        nbytes -= static_cast<size_t>(n);
    }
}
