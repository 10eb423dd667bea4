#pragma once

// The single-instance channel: one connector runs per user. Whoever holds the lock is the running
// connector and alone listens on the socket beside it; a later start connects there first and
// hands its requests over, and takes the lock itself only when nobody answers. Both ends are this
// user's: the folder is owner-only, the socket too, and each end checks the other's user.
#include <QObject>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/Places.hpp"
#include "platform/File.hpp"
#include "platform/LocalSocket.hpp"
#include "platform/Result.hpp"

class QSocketNotifier;

namespace pralo::app {

// Where the channel lives.
struct Channel {
    std::filesystem::path folder;  // owner-only
    std::filesystem::path socket;
    std::filesystem::path lock;
};

// Why no channel: the folder that could not be used, and what was wrong with it.
struct ChannelRefusal {
    std::filesystem::path folder;
    std::error_code error;
};

// $XDG_RUNTIME_DIR when it is an owner-only folder of this user's. Otherwise a folder made 0700
// and checked to be owner-only and this user's: "pralo-connector-<uid>" in the temporary folder
// ($TMPDIR, else /tmp) when that is this user's own and closed to others' writes; else "channel"
// in the support folder (already made and checked by the start), never a predictable name in a
// shared folder. Refused when no such folder can be had or the socket could not be named there.
Result<Channel, ChannelRefusal> channelIn(const Environment& env);

// The message a later start sends: each request on a line of its own, then an empty line. The
// running connector answers "ok\n" once it has taken them. Whatever arrives is untrusted: a
// message longer than `maximumMessage` is dropped whole.
inline constexpr std::size_t maximumMessage = 64 * 1024;
inline constexpr std::string_view acknowledgement = "ok\n";

// The message for `requests`; arguments that cannot be a request (empty, or holding a line
// break) are left out. Absent when the rest does not fit into one message.
std::optional<std::string> encodeRequests(const std::vector<std::string>& requests);
// The requests of a complete message, or absent while `bytes` holds no complete one.
std::optional<std::vector<std::string>> decodeRequests(std::string_view bytes);

// Held for the life of the running connector: whoever holds it is the one that listens.
class InstanceLock {
  public:
    // Nothing when another process holds it; an error when it cannot be taken.
    static Result<std::optional<InstanceLock>> take(const std::filesystem::path& file);

  private:
    explicit InstanceLock(File file) : file_(std::move(file)) {}
    File file_;  // closing releases the lock
};

// Why requests were not handed over, and the words for the log.
struct NotForwarded {
    enum class Why {
        nobodyListening,  // no connector runs: this start may become it
        unanswered,       // a connector is there but did not take the requests
        unconfirmed,      // it took the whole message but did not confirm it
        failed,           // the requests could not be offered at all
    };
    Why why;
    std::string detail;
};

// Hands `requests` to the connector listening on `socket`: connecting, sending and its answer all
// end by `limit`. The size of the message is checked only once somebody listens.
Result<void, NotForwarded> forwardRequests(const std::filesystem::path& socket,
                                           const std::vector<std::string>& requests,
                                           std::chrono::milliseconds limit);

// Either this process becomes the running connector (it holds the lock and must listen), or it
// has passed its requests to the one running. A connector that holds the lock but does not
// listen yet is waited for up to `patience`; the one listening has `answerTime` to confirm.
struct Claim {
    std::optional<InstanceLock> lock;  // present: this process is the running connector
    bool forwarded = false;
    // Neither: why, and whether it is another connector that does not answer (rather than the
    // channel that cannot be used), or one that took the requests without confirming them.
    std::string error;
    bool unanswered = false;
    bool unconfirmed = false;
};
Claim claimOrForward(const Channel& channel, const std::vector<std::string>& requests,
                     std::chrono::milliseconds patience = std::chrono::seconds(10),
                     std::chrono::milliseconds answerTime = std::chrono::seconds(10));

// The running connector's end, served by the Qt event loop of the thread that made it. Each
// message is read with a size and a time limit; the requests it carries are handed to `deliver`
// on that thread after the sender was answered, so a sender never waits for what they start (a
// folder chooser, for instance).
class RequestServer {
  public:
    using Deliver = std::function<void(std::vector<std::string>)>;

    explicit RequestServer(Deliver deliver,
                           std::chrono::milliseconds messageTime = std::chrono::seconds(5));
    ~RequestServer();
    RequestServer(const RequestServer&) = delete;
    RequestServer& operator=(const RequestServer&) = delete;

    // Call only while holding the instance lock: a socket already at `socket` is then one left
    // behind by a connector that is gone, and is replaced.
    Result<void> listen(const std::filesystem::path& socket);
    void close();

  private:
    void acceptWaiting();

    Deliver deliver_;
    std::chrono::milliseconds messageTime_;
    QObject context_;  // owns the connections being read; receives the deliveries
    LocalListener listener_;
    std::unique_ptr<QSocketNotifier> waiting_;  // a connection waits to be accepted
};

}  // namespace pralo::app
