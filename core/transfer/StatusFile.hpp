#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace pralo {

// "status.json" in the support folder: the last phase reached, its detail, when it was written,
// and how many milliseconds after the transfer was queued each phase was first reached. The
// diagnostic record for support; nothing else is logged.
class StatusFile {
  public:
    StatusFile(std::filesystem::path file, std::string version);

    // Records a phase and rewrites the file (atomically, owner-only). "queued" restarts the clock.
    // Never fails: a write that fails leaves the old file.
    void record(std::string_view phase, std::string_view detail = {});

    std::map<std::string, double, std::less<>> timings() const;
    const std::filesystem::path& path() const { return file_; }

  private:
    using Clock = std::chrono::steady_clock;

    const std::filesystem::path file_;
    const std::string version_;
    mutable std::mutex lock_;  // guards the timings, the clock and the file
    std::map<std::string, double, std::less<>> timings_;
    Clock::time_point began_;
};

}  // namespace pralo
