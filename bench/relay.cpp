// A TCP relay that adds a round-trip time: every chunk read on one side is written to the other
// side D ms later, so a request and its answer cost 2D more than on loopback, and the first on a
// new connection 2D more again (the handshake a network would take). compare.py puts it between
// the tools and the server; TLS passes through as bytes. With --cut-after N, each connection is
// reset once N bytes of the server's have reached the client, as a bad line drops it; SIGUSR1
// prints the bytes passed to clients so far ("relayed N"), which tell what a tool fetched.
//   relay --listen HOST:PORT --to HOST:PORT --delay-ms D [--cut-after N]
#include <netdb.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string>

namespace {

constexpr size_t kReadSize = 256 * 1024;
// Past this much waiting in one direction the sending side is not read: memory stays bounded
// whatever the transfer, and the sender sees a full window as on a slow link.
constexpr size_t kMaxQueued = 8 * 1024 * 1024;
constexpr int kOn = 1;

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct Chunk {
    int64_t due;
    std::unique_ptr<char[]> bytes;
    size_t size;  // 0: the sender's EOF, forwarded as shutdown(SHUT_WR)
};

// One direction: read from ends[i], written to ends[1 - i].
struct Flow {
    std::deque<Chunk> queue;
    size_t offset = 0;  // already written of queue.front()
    size_t queued = 0;
    bool eof = false;
    bool done = false;     // EOF forwarded
    bool blocked = false;  // the writer's socket is full: wait for EPOLLOUT
};

struct Conn;
struct End {
    Conn* conn = nullptr;
    int fd = -1;
    uint32_t mask = 0;  // 0: not in the epoll set
};

struct Conn {
    End ends[2];  // the client, the target
    Flow flows[2];
    int64_t opened = 0;
    uint64_t toClient = 0;  // the server's bytes written to the client
    bool connecting = true;
    bool closed = false;
};

int epollFd = -1;
int64_t delayNs = 0;
uint64_t cutAfter = 0;          // 0: never cut
uint64_t relayedAll = 0;        // the servers' bytes written to clients, every connection
std::unique_ptr<char[]> spare;  // the next read's buffer

bool parseAddress(const std::string& text, addrinfo** out, bool passive) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    return getaddrinfo(host.c_str(), port.c_str(), &hints, out) == 0;
}

// After a reset or an error on one side, the other side is reset too, not ended in order.
void closeConn(Conn& c, bool reset = true) {
    const linger now{1, 0};
    for (End& e : c.ends) {
        if (reset) setsockopt(e.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        close(e.fd);  // which also takes it out of the epoll set
    }
    c.closed = true;
}

void update(Conn& c, int i) {
    End& e = c.ends[i];
    const Flow& in = c.flows[i];
    uint32_t want = 0;
    if (i == 1 && c.connecting) {
        want = EPOLLOUT;
    } else {
        if (!in.eof && in.queued < kMaxQueued) want |= EPOLLIN;
        if (c.flows[1 - i].blocked) want |= EPOLLOUT;
    }
    if (want == e.mask) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = &e;
    // An end with nothing to wait for leaves the set, or its EPOLLHUP would wake us in a loop.
    int op = want == 0 ? EPOLL_CTL_DEL : e.mask == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    epoll_ctl(epollFd, op, e.fd, &ev);
    e.mask = want;
}

void push(Conn& c, int i, std::unique_ptr<char[]> bytes, size_t size) {
    Flow& f = c.flows[i];
    int64_t read = nowNs();
    // The client's first bytes wait one round trip more, as SYN and SYN-ACK would on a network.
    if (i == 0) read = std::max(read, c.opened + 2 * delayNs);
    f.queued += size;
    f.queue.push_back({read + delayNs, std::move(bytes), size});
}

void readSide(Conn& c, int i) {
    Flow& f = c.flows[i];
    while (!f.eof && f.queued < kMaxQueued) {
        if (!spare) spare = std::make_unique_for_overwrite<char[]>(kReadSize);
        ssize_t n = read(c.ends[i].fd, spare.get(), kReadSize);
        if (n > 0) {
            // A large read is queued in its own buffer, a small one copied out of it.
            auto bytes = size_t(n) >= kReadSize / 4 ? std::move(spare)
                                                    : std::make_unique_for_overwrite<char[]>(n);
            if (spare) std::memcpy(bytes.get(), spare.get(), n);
            push(c, i, std::move(bytes), n);
            if (size_t(n) < kReadSize) return;  // drained: spare the read that says EAGAIN
        } else if (n == 0) {
            f.eof = true;
            push(c, i, nullptr, 0);
        } else if (errno == EAGAIN) {
            return;
        } else if (errno != EINTR) {
            return closeConn(c);
        }
    }
}

void flush(Conn& c, int i, int64_t now) {
    Flow& f = c.flows[i];
    if (f.blocked || (i == 0 && c.connecting)) return;
    int fd = c.ends[1 - i].fd;
    while (!f.queue.empty() && f.queue.front().due <= now) {
        const Chunk& chunk = f.queue.front();
        if (chunk.size == 0) {
            shutdown(fd, SHUT_WR);
            f.done = true;
        } else {
            size_t size = chunk.size - f.offset;
            // The line drops here: what is left of the answer never arrives.
            if (i == 1 && cutAfter > 0) size = std::min<uint64_t>(size, cutAfter - c.toClient);
            ssize_t n = write(fd, chunk.bytes.get() + f.offset, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return closeConn(c);
            if (n > 0) f.offset += n, f.queued -= n;
            if (n > 0 && i == 1) c.toClient += n, relayedAll += n;
            if (i == 1 && cutAfter > 0 && c.toClient >= cutAfter) return closeConn(c);
            if (f.offset < chunk.size) {
                f.blocked = true;
                return;
            }
            f.offset = 0;
        }
        f.queue.pop_front();
    }
    if (c.flows[0].done && c.flows[1].done) closeConn(c, false);
}

void acceptAll(int listener, const addrinfo* target, std::list<Conn>& conns) {
    for (;;) {
        int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) return;
        int server = socket(target->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (server < 0 ||
            (connect(server, target->ai_addr, target->ai_addrlen) < 0 && errno != EINPROGRESS)) {
            std::perror("relay: connect");
            if (server >= 0) close(server);
            close(client);
            continue;
        }
        // The delay is ours alone: no Nagle holding back a small last segment on either side.
        for (int fd : {client, server}) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &kOn, sizeof kOn);
        Conn& c = conns.emplace_back();
        c.ends[0] = {&c, client};
        c.ends[1] = {&c, server};
        c.opened = nowNs();
        update(c, 0);
        update(c, 1);
    }
}

void handle(End& e, uint32_t events) {
    Conn& c = *e.conn;
    int i = &e == &c.ends[0] ? 0 : 1;
    if (events & EPOLLERR) return closeConn(c);
    if (i == 1 && c.connecting) return void(c.connecting = false);  // a failed one is EPOLLERR
    if ((events & (EPOLLOUT | EPOLLHUP)) && c.flows[1 - i].blocked) {
        c.flows[1 - i].blocked = false;
        flush(c, 1 - i, nowNs());
    }
    if (!c.closed && (events & (EPOLLIN | EPOLLHUP))) readSide(c, i);
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen, to;
    double delayMs = -1;
    bool known = argc % 2 == 1;
    for (int a = 1; a + 1 < argc; a += 2) {
        std::string name = argv[a];
        if (name == "--listen") {
            listen = argv[a + 1];
        } else if (name == "--to") {
            to = argv[a + 1];
        } else if (name == "--delay-ms") {
            delayMs = std::strtod(argv[a + 1], nullptr);
        } else if (name == "--cut-after") {
            char* end = nullptr;
            cutAfter = std::strtoull(argv[a + 1], &end, 10);
            known = known && *end == '\0' && cutAfter > 0;
        } else {
            known = false;
        }
    }
    addrinfo *here = nullptr, *target = nullptr;
    if (!known || delayMs < 0 || !parseAddress(listen, &here, true) ||
        !parseAddress(to, &target, false)) {
        std::fprintf(
            stderr,
            "usage: relay --listen HOST:PORT --to HOST:PORT --delay-ms D [--cut-after N]\n");
        return 2;
    }
    delayNs = int64_t(delayMs * 1e6);
    signal(SIGPIPE, SIG_IGN);
    // Blocked but while waiting, so none is missed between the check of `stop` and the wait.
    static volatile sig_atomic_t stop = 0;
    static volatile sig_atomic_t tell = 0;
    struct sigaction onStop {};
    onStop.sa_handler = [](int) { stop = 1; };
    struct sigaction onTell {};
    onTell.sa_handler = [](int) { tell = 1; };
    sigset_t stopping, waiting;
    sigemptyset(&stopping);
    for (int s : {SIGTERM, SIGINT}) sigaction(s, &onStop, nullptr), sigaddset(&stopping, s);
    sigaction(SIGUSR1, &onTell, nullptr);
    sigaddset(&stopping, SIGUSR1);
    sigprocmask(SIG_BLOCK, &stopping, &waiting);
    for (int s : {SIGTERM, SIGINT, SIGUSR1})
        sigdelset(&waiting, s);  // even if our parent blocked them

    int listener = socket(here->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &kOn, sizeof kOn);
    if (listener < 0 || bind(listener, here->ai_addr, here->ai_addrlen) < 0 ||
        ::listen(listener, 128) < 0) {
        std::perror(("relay: " + listen).c_str());
        return 1;
    }
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;  // data.ptr null: the listener
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listener, &ev);
    std::printf("relay listening on %s\n", listen.c_str());
    std::fflush(stdout);

    std::list<Conn> conns;
    epoll_event events[64];
    while (!stop) {
        if (tell) {
            tell = 0;
            std::printf("relayed %llu\n", static_cast<unsigned long long>(relayedAll));
            std::fflush(stdout);
        }
        int64_t now = nowNs();
        int64_t next = -1;
        for (Conn& c : conns) {
            for (int i = 0; i < 2 && !c.closed; ++i) flush(c, i, now);
            for (int i = 0; i < 2 && !c.closed; ++i) {
                update(c, i);
                const Flow& f = c.flows[i];
                if (!f.queue.empty() && !f.blocked && !(i == 0 && c.connecting))
                    next = next < 0 ? f.queue.front().due : std::min(next, f.queue.front().due);
            }
        }
        // In nanoseconds: epoll_wait's milliseconds would make every chunk up to one late.
        timespec timeout{0, 0};
        if (next > now) timeout = {(next - now) / 1'000'000'000, (next - now) % 1'000'000'000};
        int n = epoll_pwait2(epollFd, events, 64, next < 0 ? nullptr : &timeout, &waiting);
        for (int k = 0; k < n; ++k) {
            auto* e = static_cast<End*>(events[k].data.ptr);
            if (e == nullptr) {
                acceptAll(listener, target, conns);
            } else if (!e->conn->closed) {
                handle(*e, events[k].events);
            }
        }
        conns.remove_if([](const Conn& c) { return c.closed; });
    }
    return 0;  // the sockets close with the process
}
