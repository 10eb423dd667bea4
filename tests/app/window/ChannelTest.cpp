// How a later start reaches the running connector: where the channel lives, who may listen, and
// what the listener accepts from the other end.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>

#include <cstring>
#include <future>
#include <map>

#include "AppTestSupport.hpp"
#include "app/Channel.hpp"
#include "app/Places.hpp"
#include "platform/Road.hpp"
#include "support/TempDir.hpp"

namespace pralo::test {
namespace {

app::Environment environment(std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

// Linux keeps it in the XDG data home; a Mac in the user's Library, whatever the variables say.
TEST(PlacesTest, SupportFolderFollowsTheDataHome) {
    const bool mac = platformRoad() == Road::macos;
    const std::string library = "/home/ana/Library/Application Support/Pralo OsiriX";
    const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases{
        {{}, "/home/ana/.local/share/Pralo OsiriX"},
        {{{"XDG_DATA_HOME", "/data/ana"}}, "/data/ana/Pralo OsiriX"},
        {{{"XDG_DATA_HOME", "relative/data"}}, "/home/ana/.local/share/Pralo OsiriX"},
        {{{"XDG_DATA_HOME", ""}}, "/home/ana/.local/share/Pralo OsiriX"},
    };
    for (const auto& [values, expected] : cases) {
        const auto env = environment(values);
        EXPECT_EQ(app::supportFolder(env, "/home/ana"), mac ? library : expected);
    }
    EXPECT_EQ(app::homeFolder(environment({{"HOME", "/home/ana"}})), "/home/ana");
    EXPECT_TRUE(app::homeFolder(environment({{"HOME", "nowhere"}})).is_absolute());
}

TEST(PlacesTest, ChannelOnlyInAFolderNobodyElseCanReach) {
    TempDir dir;
    const auto runtime = dir / "runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const auto tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);

    auto channel = app::channelIn(
        environment({{"XDG_RUNTIME_DIR", runtime.string()}, {"TMPDIR", tmp.string()}}));
    ASSERT_TRUE(channel) << channel.error().error.message();
    EXPECT_EQ(channel->socket, runtime / "pralo-connector.socket");

    // A runtime folder others can enter is passed over for one of the user's own.
    ::chmod(runtime.c_str(), 0755);
    channel = app::channelIn(
        environment({{"XDG_RUNTIME_DIR", runtime.string()}, {"TMPDIR", tmp.string()}}));
    ASSERT_TRUE(channel) << channel.error().error.message();
    const auto own = tmp / ("pralo-connector-" + std::to_string(::geteuid()));
    EXPECT_EQ(channel->folder, own);
    EXPECT_EQ(modeOf(own), 0700u);

    // That folder made beforehand with wider access (or as a link) is not trusted.
    ::chmod(own.c_str(), 0755);
    channel = app::channelIn(environment({{"TMPDIR", tmp.string()}}));
    EXPECT_FALSE(channel);
    EXPECT_TRUE(channel.error().error);
    std::filesystem::remove(own);
    std::filesystem::create_directory_symlink(runtime, own);
    EXPECT_FALSE(app::channelIn(environment({{"TMPDIR", tmp.string()}})));

    // A socket path the system cannot take.
    const auto deep = dir / std::string(120, 'd');
    std::filesystem::create_directories(deep);
    ::chmod(deep.c_str(), 0700);
    EXPECT_FALSE(app::channelIn(environment({{"XDG_RUNTIME_DIR", deep.string()}})));
}

// Without a usable runtime folder, a temporary folder others may write to (/tmp) is no place for
// a predictable name: another account could make it first, its own folder or a link, and stop
// every start. The support folder holds the channel then, in a folder checked like the others.
TEST(PlacesTest, AFallbackNeverLiesInASharedFolder) {
    TempDir dir;
    const auto tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    ::chmod(tmp.c_str(), 01777);
    const auto home = dir / "home";
    const auto env = environment({{"HOME", home.string()}, {"TMPDIR", tmp.string()}});
    const auto support = app::supportFolder(env, home);
    const auto squatted = tmp / ("pralo-connector-" + std::to_string(::geteuid()));

    // The support folder is made and checked by the start before the channel is looked for.
    auto channel = app::channelIn(env);
    EXPECT_FALSE(channel);
    EXPECT_EQ(channel.error().error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(channel.error().folder, support);
    std::filesystem::create_directories(support);
    ::chmod(support.c_str(), 0700);

    // Another account's link, or (as root can show) its own folder, at the old name.
    std::filesystem::create_directories(dir / "theirs");
    std::filesystem::create_directory_symlink(dir / "theirs", squatted);
    channel = app::channelIn(env);
    ASSERT_TRUE(channel) << channel.error().error.message();
    EXPECT_EQ(channel->folder, support / "channel");
    EXPECT_EQ(channel->socket, support / "channel" / "pralo-connector.socket");
    EXPECT_EQ(modeOf(support / "channel"), 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "theirs"));
    if (::geteuid() == 0) {
        std::filesystem::remove(squatted);
        std::filesystem::create_directory(squatted);
        ::chmod(squatted.c_str(), 0700);
        ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
        channel = app::channelIn(env);
        ASSERT_TRUE(channel) << channel.error().error.message();
        EXPECT_EQ(channel->folder, support / "channel");

        // The fallback itself is checked like any channel folder.
        ASSERT_EQ(::chown((support / "channel").c_str(), 65534, 65534), 0);
        channel = app::channelIn(env);
        EXPECT_FALSE(channel);
        EXPECT_EQ(channel.error().error, std::errc::permission_denied);
        EXPECT_EQ(channel.error().folder, support / "channel");
    }

    // Nor a support folder others may write to.
    ::chmod(support.c_str(), 0770);
    channel = app::channelIn(env);
    EXPECT_FALSE(channel);
    EXPECT_EQ(channel.error().folder, support);
}

TEST(ChannelTest, MessagesCarryOnlyWhatCanBeARequest) {
    const auto message = app::encodeRequests({"pralo-osirix://a", "", "x\ny", "b\rc", "-platform"});
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, "pralo-osirix://a\n-platform\n\n");
    EXPECT_EQ(app::decodeRequests(*message),
              (std::vector<std::string>{"pralo-osirix://a", "-platform"}));
    EXPECT_EQ(app::decodeRequests("\n"), std::vector<std::string>{});

    for (const char* partial : {"", "pralo-osirix://a", "pralo-osirix://a\n"})
        EXPECT_FALSE(app::decodeRequests(partial)) << partial;
    EXPECT_FALSE(app::encodeRequests({std::string(app::maximumMessage, 'u')}));
}

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureQtApp();
        ::chmod(dir.path().c_str(), 0700);
        channel = {dir.path(), dir / "pralo-connector.socket", dir / "pralo-connector.lock"};
    }

    // Runs `work` on another thread while this one serves the event loop.
    template <typename Work>
    auto offThread(Work work) {
        auto result = std::async(std::launch::async, work);
        EXPECT_TRUE(waitFor(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return result.get();
    }

    void startServer(std::chrono::milliseconds messageTime = std::chrono::seconds(5)) {
        server = std::make_unique<app::RequestServer>(
            [this](std::vector<std::string> requests) { delivered.push_back(requests); },
            messageTime);
        const auto listening = server->listen(channel.socket);
        ASSERT_TRUE(listening) << listening.error().message();
    }

    // Writes raw bytes to the socket and reads until the other end closes.
    std::string rawExchange(const std::string& bytes) {
        return offThread([&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, channel.socket.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                return std::string("no connection");
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            std::string answer;
            char buffer[64];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
            return answer;
        });
    }

    TempDir dir;
    app::Channel channel;
    std::unique_ptr<app::RequestServer> server;
    std::vector<std::vector<std::string>> delivered;
};

TEST_F(ServerTest, ForwardedRequestsArriveInOrder) {
    startServer();
    EXPECT_EQ(modeOf(channel.socket) & 077, 0u);
    const std::vector<std::string> requests{"pralo-osirix://download?url=a", "second"};
    const auto forwarded = offThread(
        [&] { return app::forwardRequests(channel.socket, requests, std::chrono::seconds(5)); });
    EXPECT_TRUE(forwarded) << forwarded.error().detail;
    ASSERT_TRUE(waitFor([&] { return delivered.size() == 1; }));
    EXPECT_EQ(delivered[0], requests);

    // A start without requests still reaches the running one: it brings the window forward.
    EXPECT_TRUE(offThread(
        [&] { return app::forwardRequests(channel.socket, {}, std::chrono::seconds(5)); }));
    ASSERT_TRUE(waitFor([&] { return delivered.size() == 2; }));
    EXPECT_TRUE(delivered[1].empty());
}

TEST_F(ServerTest, OversizedOrUnfinishedMessagesAreDroppedWhole) {
    startServer(std::chrono::milliseconds(300));
    // Longer than a message may be, without ever ending it.
    EXPECT_EQ(rawExchange(std::string(app::maximumMessage + 10, 'u')), "");
    // Starts a message and goes silent.
    EXPECT_EQ(rawExchange("pralo-osirix://download?url=a\n"), "");
    // Anything after the end of a message is not a second one.
    EXPECT_EQ(rawExchange("one\n\ntwo\n\n"), "ok\n");
    // Messages are handed on in the order they were taken: once the next one is, nothing else
    // of the ones before can come.
    EXPECT_EQ(rawExchange("three\n\n"), "ok\n");
    ASSERT_TRUE(waitFor([&] { return delivered.size() >= 2; }));
    EXPECT_EQ(delivered, (std::vector<std::vector<std::string>>{{"one"}, {"three"}}));
}

TEST_F(ServerTest, OneConnectorListensAndLaterStartsForwardToIt) {
    auto first = app::claimOrForward(channel, {});
    ASSERT_TRUE(first.lock) << first.error;

    // Holding the lock but not listening yet: a later start waits, then gives up.
    auto waiting = offThread(
        [&] { return app::claimOrForward(channel, {"r"}, std::chrono::milliseconds(300)); });
    EXPECT_FALSE(waiting.lock);
    EXPECT_FALSE(waiting.forwarded);
    EXPECT_TRUE(waiting.unanswered);
    EXPECT_NE(waiting.error.find("does not answer"), std::string::npos);

    startServer();
    auto second = offThread([&] { return app::claimOrForward(channel, {"r"}); });
    EXPECT_TRUE(second.forwarded) << second.error;
    EXPECT_FALSE(second.lock);
    ASSERT_TRUE(waitFor([&] { return delivered.size() == 1; }));

    // The running one ends: its socket stays behind, its lock goes with it. The next start
    // takes over and listens on the same name.
    server.reset();
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, channel.socket.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    first.lock.reset();
    auto third = offThread([&] { return app::claimOrForward(channel, {"r"}); });
    ASSERT_TRUE(third.lock) << third.error;
    startServer();
    EXPECT_TRUE(offThread(
        [&] { return app::forwardRequests(channel.socket, {"s"}, std::chrono::seconds(5)); }));
}

// A listener that does not do its part: the later start gives up once the answer time is over,
// neither listens itself nor counts its requests as handed over, and says what is known.
TEST_F(ServerTest, AListenerThatDoesNotAnswerIsGivenUpOn) {
    struct Case {
        const char* name;
        bool accepts;  // takes the connection and reads the whole message, but never confirms
        bool unconfirmed;
        const char* error;
    };
    const std::vector<Case> cases{
        {"takes the message, never confirms", true, true,
         "took the requests but did not confirm them"},
        // Stopped or hung, with its backlog full: a blocking connect would wait for ever.
        {"stopped, its backlog full", false, false, "did not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(channel.socket);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, channel.socket.c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 0), 0);
        std::vector<int> queued;  // connections that fill the backlog
        std::future<std::string> silent;
        if (c.accepts) {
            silent = std::async(std::launch::async, [listener] {
                const int peer = ::accept(listener, nullptr, nullptr);
                std::string received;
                char buffer[256];
                for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;)
                    received.append(buffer, static_cast<std::size_t>(n));  // until it gives up
                ::close(peer);
                return received;
            });
        } else {
            for (int i = 0; i < 4; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    ::close(fd);
                    break;
                }
                queued.push_back(fd);
            }
            ASSERT_FALSE(queued.empty());
        }

        const auto began = std::chrono::steady_clock::now();
        const auto claim = offThread([&] {
            return app::claimOrForward(channel, {"r"}, std::chrono::seconds(5),
                                       std::chrono::milliseconds(200));
        });
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
        EXPECT_FALSE(claim.forwarded);
        EXPECT_FALSE(claim.lock);
        EXPECT_EQ(claim.unconfirmed, c.unconfirmed);
        EXPECT_EQ(claim.unanswered, !c.unconfirmed);
        EXPECT_NE(claim.error.find(c.error), std::string::npos) << claim.error;
        if (c.accepts) {
            EXPECT_EQ(silent.get(), "r\n\n");
        }
        for (const int fd : queued) ::close(fd);
        ::close(listener);
    }
}

// Arguments too long for one message are no reason to fail when nobody listens: this start then
// becomes the running connector and takes them itself.
TEST_F(ServerTest, LongArgumentsMatterOnlyWhenForwarded) {
    const std::vector<std::string> longRequests(8, std::string(app::maximumMessage / 4, 'u'));
    auto claim = app::claimOrForward(channel, longRequests);
    ASSERT_TRUE(claim.lock) << claim.error;

    startServer();
    const auto later = offThread([&] { return app::claimOrForward(channel, longRequests); });
    EXPECT_FALSE(later.forwarded);
    EXPECT_FALSE(later.lock);
    EXPECT_NE(later.error.find("too long"), std::string::npos) << later.error;
}

}  // namespace
}  // namespace pralo::test
