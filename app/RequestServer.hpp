#pragma once

#include <QLocalServer>
#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pralo::app {

// The running connector's end of the channel that later starts forward their requests over.
// Only this user can connect (owner-only folder, owner-only socket, and the peer's user checked
// where the platform tells it). Each message is read with a size and time limit; the requests
// it carries are handed to `deliver` on the main thread after the sender was answered, so a
// sender never waits for what they start (a folder chooser, for instance).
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
    bool listen(const std::filesystem::path& socket, std::string& error);
    void close();

  private:
    void accept();

    Deliver deliver_;
    std::chrono::milliseconds messageTime_;
    QObject context_;
    QLocalServer server_;
};

}  // namespace pralo::app
