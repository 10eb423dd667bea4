#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace pralo::test {

// inotify on a few folders, read on a thread of its own: each event that names an entry is handed
// to `onEvent` with the folder it happened in; lost events arrive as an empty name with
// IN_Q_OVERFLOW in the mask. `stop` returns once everything that had arrived was handed over.
class FolderEvents {
  public:
    using OnEvent = std::function<void(const std::filesystem::path& folder, const std::string& name,
                                       std::uint32_t mask)>;

    FolderEvents(const std::vector<std::filesystem::path>& folders, std::uint32_t mask,
                 OnEvent onEvent);
    ~FolderEvents();
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    bool watching() const { return thread_.joinable() || stopped_; }
    void stop();

  private:
    void read();

    int fd_ = -1;
    std::map<int, std::filesystem::path> folders_;
    const OnEvent onEvent_;
    std::atomic<bool> stopping_{false};
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace pralo::test
