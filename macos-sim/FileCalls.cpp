#include <cerrno>
#include <cstdarg>

#include "MacSdk.h"

// Within this file `(fcntl)` and `(pthread_setname_np)` name Linux's own calls: the parentheses
// keep the header's macros from turning them back into the stand-in's.

extern "C" int renameatx_np(int fromfd, const char* from, int tofd, const char* to,
                            unsigned int flags) {
    if ((flags & ~(RENAME_SWAP | RENAME_EXCL)) != 0 ||
        (flags & (RENAME_SWAP | RENAME_EXCL)) == (RENAME_SWAP | RENAME_EXCL)) {
        errno = EINVAL;
        return -1;
    }
    if (flags & RENAME_SWAP) {
        errno = ENOTSUP;
        return -1;
    }
    if (flags & RENAME_EXCL) {
        const int result = ::renameat2(fromfd, from, tofd, to, RENAME_NOREPLACE);
        if (result != 0 && errno == ENOSYS) errno = ENOTSUP;
        return result;
    }
    return ::renameat(fromfd, from, tofd, to);
}

// Linux's commands by what their third argument is, so each is read as the type it was passed.
extern "C" int pralo_macsim_fcntl(int fd, int cmd, ...) {
    switch (cmd) {
        case F_FULLFSYNC:
            return ::fsync(fd);
        case F_BARRIERFSYNC:
            return ::fdatasync(fd);
        case F_GETFD:
        case F_GETFL:
        case F_GETOWN:
        case F_GETSIG:
        case F_GETLEASE:
        case F_GETPIPE_SZ:
        case F_GET_SEALS:
            return (fcntl)(fd, cmd);
        case F_DUPFD:
        case F_DUPFD_CLOEXEC:
        case F_SETFD:
        case F_SETFL:
        case F_SETOWN:
        case F_SETSIG:
        case F_SETLEASE:
        case F_NOTIFY:
        case F_SETPIPE_SZ:
        case F_ADD_SEALS: {
            va_list args;
            va_start(args, cmd);
            const int arg = va_arg(args, int);
            va_end(args);
            return (fcntl)(fd, cmd, arg);
        }
        default: {
            // Locks, owners, hints and whatever Linux adds later take a pointer, and glibc reads
            // an unknown command's argument as one too.
            va_list args;
            va_start(args, cmd);
            void* const arg = va_arg(args, void*);
            va_end(args);
            return (fcntl)(fd, cmd, arg);
        }
    }
}

// Linux's commands run from 0 to F_OFD_SETLKW (38), then from F_SETLEASE (1024) on.
static_assert(F_FULLFSYNC > F_OFD_SETLKW && F_FULLFSYNC < F_SETLEASE &&
                  F_BARRIERFSYNC > F_OFD_SETLKW && F_BARRIERFSYNC < F_SETLEASE,
              "the two flush commands must not shadow one of Linux's");
