/*
 * Runs getpeereid and arc4random_buf, two calls from the BSD and macOS world, against real Linux
 * sockets and buffers. For getpeereid the tests cover a socket pair, a client running as another
 * user, and a table of descriptors that must fail with a given errno and leave the outputs alone.
 * The random filler is judged by counting zero bytes, as its output cannot be compared with a
 * fixed result.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MacSdk.h"

namespace pralo::macsim {
namespace {

TEST(Getpeereid, GivesOurOwnUserAcrossASocketPair) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    for (const int end : ends) {
        // A starting value that the call has to overwrite; zero would hide a call that writes
        // nothing when the tests run as root.
        uid_t uid = 12345;
        gid_t gid = 12345;
        EXPECT_EQ(getpeereid(end, &uid, &gid), 0) << std::strerror(errno);
        EXPECT_EQ(uid, ::geteuid());
        EXPECT_EQ(gid, ::getegid());
        ::close(end);
    }
}

// The answer is the peer's, not ours: a client that became another user before connecting is
// seen as that user. Needs root, to become someone else.
TEST(Getpeereid, GivesTheUserThatConnected) {
    // Only root may switch to another user, so the test is skipped for others instead of failing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    constexpr uid_t nobody = 65534;
    // An abstract name: no file whose permissions the other user would need.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The process id keeps test runs at the same time from claiming the same name.
    const std::string name = "pralo-macsim-peer-" + std::to_string(::getpid());
    // The first byte of sun_path stays zero, which is what marks the name as abstract on Linux.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length decides where an abstract name ends. Passing the size of the whole struct would
    // make the trailing zeros part of the name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    // Listening starts before the fork, so the child can connect at once, even before the parent
    // accepts.
    ASSERT_EQ(::listen(listener, 1), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: after setuid the process no longer has the right to change it. The
        // child leaves through _exit, so it never returns into the test runner it was forked from,
        // and codes 2 and 3 tell which step failed.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(3);
        char ignored;
        (void)!::read(client, &ignored, 1);  // stay connected until the test has looked
        ::_exit(0);
    }
    // Waits at most five seconds, so a child that failed early cannot leave accept4 blocked for
    // good.
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "the client never connected";
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    // Zero is also the id of the root user running this test, so an answer about ourselves, or
    // none, fails the checks below.
    uid_t uid = 0;
    gid_t gid = 0;
    EXPECT_EQ(getpeereid(accepted, &uid, &gid), 0);
    EXPECT_EQ(uid, nobody);
    EXPECT_EQ(gid, nobody);
    ::close(accepted);
    // The accepted socket is already closed, which ends the child's read. Waiting before that
    // close would leave both processes waiting for each other.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(listener);
}

struct PeerlessCase {
    const char* name;
    // Makes the descriptor asked about; any descriptors to close after go into `open`.
    std::function<int(std::vector<int>& open)> make;
    // The errno that the call must leave behind along with its result of -1.
    int error;
};

void PrintTo(const PeerlessCase& c, std::ostream* out) {
    *out << c.name;
}

class GetpeereidRefuses : public ::testing::TestWithParam<PeerlessCase> {};

TEST_P(GetpeereidRefuses, WhatHasNoUnixStreamPeer) {
    std::vector<int> open;
    const int fd = GetParam().make(open);
    uid_t uid = 12345;
    gid_t gid = 12345;
    // Cleared so that an old error cannot pass for the one expected.
    errno = 0;
    EXPECT_EQ(getpeereid(fd, &uid, &gid), -1);
    EXPECT_EQ(errno, GetParam().error) << std::strerror(errno);
    // A failed call must not touch its outputs, so both still hold their starting values.
    EXPECT_EQ(uid, 12345u);
    EXPECT_EQ(gid, 12345u);
    for (const int o : open) ::close(o);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetpeereidRefuses,
    ::testing::Values(
        PeerlessCase{"ClosedDescriptor",
                     [](std::vector<int>&) {
                         // Not added to open, since the number is already closed and may be handed
                         // out again.
                         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                         ::close(fd);
                         return fd;
                     },
                     EBADF},
        PeerlessCase{"AFile",
                     [](std::vector<int>& open) {
                         // The leading :: is needed, as the parameter open hides the function of
                         // that name.
                         const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
                         open.push_back(fd);
                         return fd;
                     },
                     ENOTSOCK},
        PeerlessCase{"UnconnectedSocket",
                     [](std::vector<int>& open) {
                         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                         open.push_back(fd);
                         return fd;
                     },
                     ENOTCONN},
        PeerlessCase{"DatagramPair",
                     [](std::vector<int>& open) {
                         // The pair is connected and of the Unix family, so its datagram type is
                         // what must lead to the refusal.
                         int ends[2];
                         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
                         open.assign({ends[0], ends[1]});
                         return ends[0];
                     },
                     EINVAL},
        PeerlessCase{
            "TcpOnLoopback",
            [](std::vector<int>& open) {
                const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                // The port is left at zero, so the kernel picks a free one at bind, and
                // getsockname reads it back for the client to connect to.
                socklen_t length = sizeof address;
                EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
                EXPECT_EQ(::listen(listener, 1), 0);
                ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
                const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // Succeeds without an accept, because the kernel completes the connection in the
                // listener's backlog.
                EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0);
                open.assign({listener, client});
                return client;
            },
            EINVAL}),
    [](const ::testing::TestParamInfo<PeerlessCase>& info) {
        return std::string(info.param.name);
    });

TEST(Arc4randomBuf, FillsEveryByteOfItsBuffer) {
    // A mebibyte from zeros: random bytes leave about one in 256 at zero, a part left unwritten
    // leaves it all zero.
    std::vector<unsigned char> first(1 << 20), second(1 << 20);
    arc4random_buf(first.data(), first.size());
    arc4random_buf(second.data(), second.size());
    // Two equal draws of this size would mean a fixed pattern, which the zero counts alone could
    // let through.
    EXPECT_NE(first, second);
    for (const auto* draw : {&first, &second}) {
        // About 2^20 / 256 = 4096 zeros are expected, so the limit is twice that.
        EXPECT_LT(std::count(draw->begin(), draw->end(), 0), 8192);
        // Looks at the tail by itself, where about 16 zeros are expected. If the last 100 bytes
        // were left unwritten, the count over the whole buffer would stay near 4200 and pass, but
        // here it would exceed 80.
        EXPECT_LT(std::count(draw->end() - 4096, draw->end(), 0), 80);
    }
}

}  // namespace
}  // namespace pralo::macsim
