// The channel's one socket stack: a listener that takes its name over and leaves none behind,
// waits that end by their deadline, and connections between this user's processes only.
#include "platform/LocalSocket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/TempDir.hpp"

namespace pralo {
namespace {

using namespace std::chrono_literals;
using test::modeOf;
using test::TempDir;
using test::writeFile;
using Clock = std::chrono::steady_clock;

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    return address;
}

// A socket bound at `path` by hand, listening with `backlog` when given.
int rawSocket(const std::filesystem::path& path, std::optional<int> backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto address = addressOf(path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (backlog) {
        EXPECT_EQ(::listen(fd, *backlog), 0);
    }
    return fd;
}

// The listener's side of a connection made to it; fails the test when none arrives.
LocalSocket acceptOne(const LocalListener& listener) {
    pollfd waiting{listener.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 5000), 1);
    auto accepted = listener.accept();
    EXPECT_TRUE(accepted && *accepted);
    return accepted && *accepted ? std::move(**accepted) : LocalSocket();
}

std::string receiveAll(const LocalSocket& socket, std::size_t size) {
    std::string bytes;
    char buffer[64];
    while (bytes.size() < size) {
        const auto got = socket.receive(buffer, sizeof buffer, Clock::now() + 5s);
        if (!got || *got == 0) break;
        bytes.append(buffer, *got);
    }
    return bytes;
}

// Whatever a listener finds at its name is one left behind, since only the lock holder listens
// there: it is taken over, the socket is the user's alone, and the name goes with the listener.
TEST(LocalListener, TakesItsNameOverAndLeavesNothingBehind) {
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>>
        cases{
            {"nothing there", [](const auto&) {}},
            {"a socket left behind", [](const auto& path) { ::close(rawSocket(path, {})); }},
            {"a file", [](const auto& path) { writeFile(path, "x"); }},
        };
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto path = dir / "channel.socket";
        arrange(path);
        auto listener = LocalListener::listen(path);
        ASSERT_TRUE(listener) << listener.error().message();
        EXPECT_EQ(modeOf(path), 0600u);

        const auto client = LocalSocket::connect(path, Clock::now() + 5s);
        ASSERT_TRUE(client) << client.error().message();
        const auto server = acceptOne(*listener);
        EXPECT_TRUE(client->sendAll("asked\n", Clock::now() + 5s));
        EXPECT_EQ(receiveAll(server, 6), "asked\n");
        EXPECT_TRUE(server.sendAll("ok\n", Clock::now() + 5s));
        EXPECT_EQ(receiveAll(*client, 3), "ok\n");

        listener->close();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        const auto after = LocalSocket::connect(path, Clock::now() + 1s);
        EXPECT_EQ(after.error(), std::errc::no_such_file_or_directory);
    }

    // A folder is nobody's socket: it stays, and nothing listens.
    TempDir dir;
    const auto path = dir / "channel.socket";
    std::filesystem::create_directories(path / "inside");
    const auto refused = LocalListener::listen(path);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(std::filesystem::exists(path / "inside"));
}

// The start that hands its requests over has no event loop to wait in: each of its waits is its
// own, and ends by its deadline whatever the other end does.
TEST(LocalSocket, EveryWaitEndsByItsDeadline) {
    TempDir dir;
    const auto path = dir / "channel.socket";

    EXPECT_EQ(LocalSocket::connect(path, Clock::now() + 1s).error(),
              std::errc::no_such_file_or_directory);
    ::close(rawSocket(path, {}));
    EXPECT_EQ(LocalSocket::connect(path, Clock::now() + 1s).error(), std::errc::connection_refused);
    const auto deep = dir / std::string(200, 'd');
    EXPECT_FALSE(LocalSocket::canBeNamed(deep / "channel.socket"));
    EXPECT_EQ(LocalSocket::connect(deep / "channel.socket", Clock::now() + 1s).error(),
              std::errc::filename_too_long);

    // A listener that is stopped or hung, its backlog full: a blocking connect would wait for
    // ever.
    std::filesystem::remove(path);
    const int stopped = rawSocket(path, 0);
    std::vector<LocalSocket> queued;
    for (int i = 0; i < 4; ++i) {
        auto one = LocalSocket::connect(path, Clock::now() + 100ms);
        if (!one) break;
        queued.push_back(std::move(*one));
    }
    ASSERT_FALSE(queued.empty());
    auto began = Clock::now();
    const auto full = LocalSocket::connect(path, Clock::now() + 200ms);
    // macOS refuses at once where Linux waits for room: either way nobody takes the connection.
    EXPECT_TRUE(full.error() == std::errc::timed_out ||
                full.error() == std::errc::connection_refused)
        << full.error().message();
    EXPECT_LT(Clock::now() - began, 2s);
    ::close(stopped);

    // Connected to a listener that neither reads nor answers.
    const auto listened = dir / "silent.socket";
    auto listener = LocalListener::listen(listened);
    ASSERT_TRUE(listener) << listener.error().message();
    auto client = LocalSocket::connect(listened, Clock::now() + 5s);
    ASSERT_TRUE(client);
    auto server = acceptOne(*listener);
    char buffer[16];
    EXPECT_EQ(client->receiveSome(buffer, sizeof buffer).error(),
              std::errc::resource_unavailable_try_again);
    began = Clock::now();
    EXPECT_EQ(client->receive(buffer, sizeof buffer, Clock::now() + 200ms).error(),
              std::errc::timed_out);
    EXPECT_LT(Clock::now() - began, 2s);
    began = Clock::now();
    const std::string lots(8 << 20, 'u');  // more than any socket buffer holds
    EXPECT_EQ(client->sendAll(lots, Clock::now() + 200ms).error(), std::errc::timed_out);
    EXPECT_LT(Clock::now() - began, 2s);

    // The other end gone: reading ends, and the next write fails instead of ending this process
    // with SIGPIPE.
    client = LocalSocket::connect(listened, Clock::now() + 5s);
    ASSERT_TRUE(client);
    server = acceptOne(*listener);
    EXPECT_TRUE(server.close());
    const auto ended = client->receive(buffer, sizeof buffer, Clock::now() + 1s);
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(*ended, 0u);
    EXPECT_EQ(client->sendAll("more", Clock::now() + 1s).error(), std::errc::broken_pipe);
}

// Behind the owner-only folder and socket: a connection from another user is closed unread, and
// a listener of another user's is never handed a byte.
TEST(LocalSocket, ConnectionsAreBetweenThisUsersProcessesOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    constexpr uid_t nobody = 65534;
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

    // A process of another user, made by fork: until it ends it makes only calls that are safe
    // after a fork in a process with threads. It writes one byte of news to `news`.
    int news[2];
    ASSERT_EQ(::pipe(news), 0);
    int hold[2];  // the child waits for this one to close before it ends
    ASSERT_EQ(::pipe(hold), 0);
    const auto asNobody = [&](const std::function<char()>& work) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(hold[1]);
            char byte = 'u';
            if (::setgid(nobody) == 0 && ::setuid(nobody) == 0) byte = work();
            (void)!::write(news[1], &byte, 1);
            (void)!::read(hold[0], &byte, 1);
            ::_exit(0);
        }
        return child;
    };
    const auto nextNews = [&] {
        pollfd ready{news[0], POLLIN, 0};
        char byte = 0;
        if (::poll(&ready, 1, 5000) == 1) (void)!::read(news[0], &byte, 1);
        return byte;
    };

    // Its connection to this user's listener, let through the socket's mode on purpose.
    const auto mine = dir / "mine.socket";
    auto listener = LocalListener::listen(mine);
    ASSERT_TRUE(listener) << listener.error().message();
    ASSERT_EQ(::chmod(mine.c_str(), 0777), 0);
    const auto mineAddress = addressOf(mine);
    const pid_t connecting = asNobody([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&mineAddress), sizeof mineAddress))
            return 'c';
        char byte;
        return ::read(fd, &byte, 1) == 0 ? 'e' : 'r';  // 'e': closed without a word
    });
    pollfd waiting{listener->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 5000), 1);
    {
        const auto passedOver = listener->accept();
        ASSERT_TRUE(passedOver) << passedOver.error().message();
        EXPECT_FALSE(*passedOver);
    }  // one let through wrongly is closed here, so the other process ends either way
    EXPECT_EQ(nextNews(), 'e');

    // Its listener, in a folder of its own.
    const auto theirs = dir / "theirs";
    std::filesystem::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
    const auto theirAddress = addressOf(theirs / "their.socket");
    const pid_t listening = asNobody([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&theirAddress), sizeof theirAddress) ||
            ::chmod(theirAddress.sun_path, 0777) || ::listen(fd, 4))
            return 'b';
        return 'l';
    });
    ASSERT_EQ(nextNews(), 'l');
    const auto refused = LocalSocket::connect(theirs / "their.socket", Clock::now() + 5s);
    EXPECT_EQ(refused.error(), std::errc::operation_not_permitted);

    ::close(hold[1]);
    for (const pid_t child : {connecting, listening}) {
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
    }
    for (const int fd : {news[0], news[1], hold[0]}) ::close(fd);
}

}  // namespace
}  // namespace pralo
