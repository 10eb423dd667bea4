#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Coalescer.hpp"
#include "rules/Timing.hpp"

namespace pralo {

// The phases every image goes through ("downloading", "publishing", "delivered"), as opposed to
// the transfer's own.
bool imagePhase(std::string_view phase);

// "status.json" in the support folder: the last phase reached, its detail, when it was written,
// and how many milliseconds after the transfer was queued each phase was first reached: where the
// transfer at hand stands, for support (connector.log keeps what happened before).
class StatusFile {
  public:
    // Deferred writes run on `queue`; the image phases are written at most once per `window`.
    StatusFile(std::filesystem::path file, std::string version,
               std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("pralo.status"),
               Seconds window = Timing{}.statusFileWindow);

    // Records a phase and rewrites the file (atomically, owner-only). "queued" restarts the clock.
    // The phases each image goes through ("downloading", "publishing", "delivered") reach the
    // file within the window rather than at once; their timings are taken at once all the same.
    // Never fails: a write that fails leaves the old file.
    void record(std::string_view phase, std::string_view detail = {});

    const std::filesystem::path& path() const { return file_; }

  private:
    // Tests read the timings as taken, before any deferred write, through StatusFileProbe.
    friend struct StatusFileProbe;
    std::map<std::string, double, std::less<>> timings() const;

    using Clock = std::chrono::steady_clock;

    void write();

    const std::filesystem::path file_;
    const std::string version_;
    mutable std::mutex lock_;  // guards the timings, the clock, the phase and its detail
    std::map<std::string, double, std::less<>> timings_;
    Clock::time_point began_;
    std::string phase_;
    std::string detail_;
    Coalescer writes_;  // last: its flushes go before the fields they use
};

}  // namespace pralo
