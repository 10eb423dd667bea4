#include "app/Channel.hpp"

#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <thread>

#include "platform/Folder.hpp"
#include "platform/SystemError.hpp"

namespace pralo::app {

namespace {

using Clock = std::chrono::steady_clock;
using ClosedTo = Folder::ClosedTo;

Result<Channel, ChannelRefusal> channelAt(const std::filesystem::path& folder) {
    Channel channel{folder, folder / "pralo-connector.socket", folder / "pralo-connector.lock"};
    if (!LocalSocket::canBeNamed(channel.socket))
        return ChannelRefusal{folder, errorOf(std::errc::filename_too_long)};
    return channel;
}

// Another user's, a link, or open to others: whichever, it is no private folder.
std::error_code notPrivate(std::error_code error) {
    if (error == std::errc::operation_not_permitted ||
        error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory)
        return errorOf(std::errc::permission_denied);
    return error;
}

// One later start's connection: read within the size and time limits, answered once, closed.
class Connection : public QObject {
  public:
    using Taken = std::function<void(std::vector<std::string>)>;

    Connection(LocalSocket socket, std::chrono::milliseconds limit, Taken taken, QObject* owner)
        : QObject(owner),
          socket_(std::move(socket)),
          taken_(std::move(taken)),
          readable_(socket_.fd(), QSocketNotifier::Read) {
        QObject::connect(&readable_, &QSocketNotifier::activated, this, [this] { read(); });
        limit_.setSingleShot(true);
        QObject::connect(&limit_, &QTimer::timeout, this, [this] { end(); });
        limit_.start(limit);
    }

  private:
    void read() {
        char buffer[4096];
        for (;;) {
            const auto got = socket_.receiveSome(buffer, sizeof buffer);
            if (!got && got.error() == std::errc::resource_unavailable_try_again) return;
            // Gone before the message was complete, or longer than a message may be: dropped
            // whole, nothing of it is used.
            if (!got || *got == 0) break;
            received_.append(buffer, *got);
            if (received_.size() > maximumMessage) break;
            auto requests = decodeRequests(received_);
            if (!requests) continue;  // more to come
            // Anything after the message's end is not a second one. The answer's few bytes go
            // into the empty buffer of a new connection at once, or not at all.
            (void)socket_.sendAll(acknowledgement, Clock::now());
            end();
            taken_(std::move(*requests));
            return;
        }
        end();
    }

    void end() {
        readable_.setEnabled(false);
        limit_.stop();
        (void)socket_.close();
        deleteLater();
    }

    LocalSocket socket_;
    Taken taken_;
    std::string received_;
    QSocketNotifier readable_;
    QTimer limit_;
};

}  // namespace

Result<Channel, ChannelRefusal> channelIn(const Environment& env) {
    if (const auto runtime = runtimeFolder(env);
        runtime && Folder::openOwn(*runtime, ClosedTo::everything))
        return channelAt(*runtime);

    // Nobody else can make a name in a temporary folder of the user's own (macOS gives each user
    // one). In a shared one (/tmp) another account could make the name first, and every start
    // would fail until it went: the support folder, this user's alone, holds it instead.
    std::filesystem::path parentPath = temporaryFolder(env);
    std::string name = "pralo-connector-" + std::to_string(::geteuid());
    auto parent = Folder::openOwn(parentPath);
    if (!parent) {
        parentPath = supportFolder(env, homeFolder(env));
        name = "channel";
        parent = Folder::openOwn(parentPath);
        if (!parent) return ChannelRefusal{parentPath, parent.error()};
    }
    const auto folder = parentPath / name;
    if (const auto made = parent->makeChild(name); !made)
        return ChannelRefusal{folder, made.error()};
    // Made now or found there: either way believed only when it is owner-only and this user's.
    if (const auto own = Folder::openOwn(folder, ClosedTo::everything); !own)
        return ChannelRefusal{folder, notPrivate(own.error())};
    return channelAt(folder);
}

std::optional<std::string> encodeRequests(const std::vector<std::string>& requests) {
    std::string message;
    for (const std::string& request : requests) {
        if (request.empty() || request.find_first_of("\r\n") != std::string::npos) continue;
        message += request;
        message += '\n';
    }
    message += '\n';
    if (message.size() > maximumMessage) return std::nullopt;
    return message;
}

std::optional<std::vector<std::string>> decodeRequests(std::string_view bytes) {
    std::vector<std::string> requests;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto end = bytes.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == at) return requests;  // the empty line ends the message
        requests.emplace_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return std::nullopt;
}

Result<std::optional<InstanceLock>> InstanceLock::take(const std::filesystem::path& file) {
    const auto folder = Folder::open(file.parent_path());
    if (!folder) return folder.error();
    // Opened as the log is (made owner-only when missing, never through a link, never a FIFO);
    // nothing is ever written to it.
    auto held = folder->openOwnFileToAppend(file.filename().string());
    if (!held) return held.error();
    const auto locked = held->tryLock();
    if (!locked) return locked.error();
    if (!*locked) return std::optional<InstanceLock>();  // another connector holds it
    return std::optional<InstanceLock>(InstanceLock(std::move(*held)));
}

Result<void, NotForwarded> forwardRequests(const std::filesystem::path& socket,
                                           const std::vector<std::string>& requests,
                                           std::chrono::milliseconds limit) {
    using Why = NotForwarded::Why;
    const auto deadline = Clock::now() + limit;
    const auto connection = LocalSocket::connect(socket, deadline);
    if (!connection) {
        const std::error_code& error = connection.error();
        // No socket, or one left behind by a connector that is gone.
        if (error == std::errc::no_such_file_or_directory || error == std::errc::connection_refused)
            return NotForwarded{Why::nobodyListening, {}};
        if (error == std::errc::timed_out)  // its backlog full all along: stopped, or hung
            return NotForwarded{Why::unanswered, "the running connector did not answer"};
        if (error == std::errc::filename_too_long)
            return NotForwarded{Why::failed, "socket path too long: " + socket.string()};
        if (error == std::errc::operation_not_permitted)
            return NotForwarded{Why::failed, "another user listens on " + socket.string()};
        return NotForwarded{Why::failed, "connect: " + error.message()};
    }

    // Only now: arguments too long for a message are no problem when nobody listens, since this
    // process then takes them itself.
    const auto message = encodeRequests(requests);
    if (!message) return NotForwarded{Why::failed, "the requests are too long to hand over"};
    if (const auto sent = connection->sendAll(*message, deadline); !sent) {
        if (sent.error() == std::errc::timed_out)
            return NotForwarded{Why::unanswered, "the running connector did not take the requests"};
        return NotForwarded{Why::unanswered, "send: " + sent.error().message()};
    }

    std::string answer;
    char buffer[16];
    while (answer.size() < acknowledgement.size()) {
        const auto got = connection->receive(buffer, sizeof buffer, deadline);
        if (!got || *got == 0) break;
        answer.append(buffer, *got);
    }
    // Otherwise the whole message is in the running connector's hands; whether it will act on
    // it is not known.
    if (answer != acknowledgement)
        return NotForwarded{Why::unconfirmed,
                            "the running connector took the requests but did not confirm them"};
    return {};
}

Claim claimOrForward(const Channel& channel, const std::vector<std::string>& requests,
                     std::chrono::milliseconds patience, std::chrono::milliseconds answerTime) {
    using Why = NotForwarded::Why;
    const auto deadline = Clock::now() + patience;
    Claim claim;
    for (;;) {
        // Connect first: only when nobody answers may this process take the name.
        const auto forwarded = forwardRequests(channel.socket, requests, answerTime);
        if (forwarded) {
            claim.forwarded = true;
            return claim;
        }
        if (const auto& [why, detail] = forwarded.error(); why != Why::nobodyListening) {
            claim.error = detail;
            claim.unanswered = why == Why::unanswered;
            claim.unconfirmed = why == Why::unconfirmed;
            return claim;
        }
        auto taken = InstanceLock::take(channel.lock);
        if (!taken) {
            claim.error = "cannot lock " + channel.lock.string() + ": " + taken.error().message();
            return claim;
        }
        claim.lock = std::move(*taken);
        if (claim.lock) return claim;
        // Another connector holds the lock and is still starting.
        if (Clock::now() >= deadline) {
            claim.error = "another connector is starting and does not answer";
            claim.unanswered = true;
            return claim;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

RequestServer::RequestServer(Deliver deliver, std::chrono::milliseconds messageTime)
    : deliver_(std::move(deliver)), messageTime_(messageTime) {}

RequestServer::~RequestServer() {
    close();
}

Result<void> RequestServer::listen(const std::filesystem::path& socket) {
    close();
    auto listener = LocalListener::listen(socket);
    if (!listener) return listener.error();
    listener_ = std::move(*listener);
    waiting_ = std::make_unique<QSocketNotifier>(listener_.fd(), QSocketNotifier::Read);
    QObject::connect(waiting_.get(), &QSocketNotifier::activated, &context_,
                     [this] { acceptWaiting(); });
    return done();
}

void RequestServer::close() {
    waiting_.reset();  // before the descriptor it watches goes
    listener_.close();
}

void RequestServer::acceptWaiting() {
    for (;;) {
        auto next = listener_.accept();
        if (!next) {
            // Out of descriptors, say: the connection stays waiting, and is tried again shortly
            // rather than at once for as long as the failure lasts.
            waiting_->setEnabled(false);
            QTimer::singleShot(std::chrono::milliseconds(100), &context_, [this] {
                if (waiting_) waiting_->setEnabled(true);
            });
            return;
        }
        if (!*next) return;  // none waits now
        new Connection(
            std::move(**next), messageTime_,
            [this](std::vector<std::string> requests) {
                // Later, on this thread, so the sender has its answer whatever
                // this starts.
                QTimer::singleShot(0, &context_, [this, requests = std::move(requests)]() mutable {
                    deliver_(std::move(requests));
                });
            },
            &context_);
    }
}

}  // namespace pralo::app
