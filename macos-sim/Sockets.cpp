#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "MacSdk.h"

extern "C" int getpeereid(int socket, uid_t* euid, gid_t* egid) {
    if (!euid || !egid) {
        errno = EFAULT;
        return -1;
    }
    int domain = 0, type = 0;
    socklen_t size = sizeof domain;
    // EBADF and ENOTSOCK come from here.
    if (::getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return -1;
    size = sizeof type;
    if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return -1;
    if (domain != AF_UNIX || type != SOCK_STREAM) {
        errno = EINVAL;
        return -1;
    }
    ucred peer{};
    size = sizeof peer;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
    // A socket that was neither connected nor listened on has no peer: Linux then answers with
    // process 0 (which is also what a peer in another process namespace shows, hence the second
    // question).
    if (peer.pid == 0) {
        sockaddr_un address{};
        socklen_t length = sizeof address;
        int listening = 0;
        size = sizeof listening;
        if (::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) return -1;
        if (!listening &&
            ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return -1;  // ENOTCONN
    }
    *euid = peer.uid;
    *egid = peer.gid;
    return 0;
}
