#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/Places.hpp"
#include "platform/Descriptor.hpp"

namespace pralo::app {

// The message a later start sends to the running connector: each request on a line of its own,
// then an empty line. The running one answers "ok\n" once it has taken the requests. Whatever
// arrives is untrusted: a message longer than `maximumMessage` is dropped whole.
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
    explicit InstanceLock(Descriptor fd) : fd_(std::move(fd)) {}
    Descriptor fd_;  // closing releases the lock
};

// `unanswered`: a connector is there but did not take the requests; `unconfirmed`: it took the
// whole message but did not confirm it; `failed`: the requests could not be offered at all.
enum class Forwarded { delivered, nobodyListening, unanswered, unconfirmed, failed };

// Hands `requests` to the connector listening on `socket`: connecting, sending and its answer all
// end by `limit`. The size of the message is checked only once somebody listens.
Forwarded forwardRequests(const std::filesystem::path& socket,
                          const std::vector<std::string>& requests, std::chrono::milliseconds limit,
                          std::string& error);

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

}  // namespace pralo::app
