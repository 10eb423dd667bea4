/*
 * Keeps the time each phase was first reached in memory and, on every recorded phase, tries to
 * replace one JSON snapshot on disk. A single lock spans both the update and the write, so
 * snapshots from concurrent callers reach the file in the order they were recorded.
 */
#include "transfer/StatusFile.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/Files.hpp"

namespace pralo {

StatusFile::StatusFile(std::filesystem::path file, std::string version)
    : file_(std::move(file)), version_(std::move(version)), began_(Clock::now()) {}

void StatusFile::record(std::string_view phase, std::string_view detail) {
    std::lock_guard guard(lock_);
    if (phase == "queued") {
        began_ = Clock::now();
        timings_.clear();
    }
    // A phase reached again, as "downloading" is for each image, keeps its earliest time; phase,
    // detail and updatedAt still follow the latest call.
    if (timings_.find(phase) == timings_.end()) {
        const std::chrono::duration<double, std::milli> since = Clock::now() - began_;
        timings_.emplace(std::string(phase), since.count());
    }

    std::string bytes;
    try {
        // Wall-clock seconds since the epoch, unlike the timings, which are steady-clock
        // milliseconds.
        const std::chrono::duration<double> now =
            std::chrono::system_clock::now().time_since_epoch();
        nlohmann::json timings = nlohmann::json::object();
        for (const auto& [name, ms] : timings_) timings[name] = ms;
        const nlohmann::json status = {{"version", version_},
                                       {"phase", phase},
                                       {"detail", detail},
                                       {"updatedAt", now.count()},
                                       {"timingsMs", std::move(timings)}};
        // Throws when a string is not valid UTF-8.
        bytes = status.dump();
    } catch (const nlohmann::json::exception&) {
        return;  // not serialisable: the file stays as it was
    }
    (void)writeFileAtomically(file_, bytes);
    ::chmod(file_.c_str(), 0600);
}

std::map<std::string, double, std::less<>> StatusFile::timings() const {
    std::lock_guard guard(lock_);
    return timings_;
}

}  // namespace pralo
