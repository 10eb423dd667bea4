#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/FolderEvents.hpp"

namespace pralo::test {

// Watches a viewer's INCOMING.noindex (inotify) for as long as it lives and checks every file
// that ever appears there: moved or linked in whole (never written in place), named
// "pralo-connector-<id>-<UUID>.dcm" for an id of the exam, a regular owner-only file, and byte
// for byte the server's instance. A file the viewer already took away is checked where
// `whereNow` says it went.
class IncomingWatcher {
  public:
    using WhereNow = std::function<std::optional<std::filesystem::path>(const std::string& name)>;

    IncomingWatcher(std::filesystem::path incoming,
                    std::map<std::string, std::filesystem::path> originals, WhereNow whereNow);
    ~IncomingWatcher() { stop(); }

    // Stops watching (after the last event was read) and returns what was wrong.
    std::vector<std::string> stop();
    std::size_t filesSeen() const { return seen_; }

  private:
    void check(const std::string& name);
    void violation(const std::string& what);

    const std::filesystem::path incoming_;
    const std::map<std::string, std::filesystem::path> originals_;
    const WhereNow whereNow_;
    std::atomic<std::size_t> seen_{0};
    std::mutex lock_;
    std::vector<std::string> violations_;
    FolderEvents events_;  // last: its thread uses everything above
};

}  // namespace pralo::test
