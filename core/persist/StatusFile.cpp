#include "persist/StatusFile.hpp"

#include <nlohmann/json.hpp>

#include "platform/Folder.hpp"

namespace pralo {

bool imagePhase(std::string_view phase) {
    return phase == "downloading" || phase == "publishing" || phase == "delivered";
}

// At thousands of images the writes of their phases would cost more than the images themselves,
// so the file follows them at most once per window; every other phase is written before `record`
// returns.
StatusFile::StatusFile(std::filesystem::path file, std::string version,
                       std::shared_ptr<SerialQueue> queue, Seconds window)
    : file_(std::move(file)),
      version_(std::move(version)),
      began_(Clock::now()),
      writes_(std::move(queue), window, Coalescer::Edge::leading, [this] { write(); }) {}

void StatusFile::record(std::string_view phase, std::string_view detail) {
    {
        std::lock_guard guard(lock_);
        const auto now = Clock::now();
        if (phase == "queued") {
            began_ = now;
            timings_.clear();
        }
        if (timings_.find(phase) == timings_.end()) {
            const std::chrono::duration<double, std::milli> since = now - began_;
            timings_.emplace(std::string(phase), since.count());
        }
        phase_ = phase;
        detail_ = detail;
    }
    if (imagePhase(phase)) {
        writes_.mark();
    } else {
        writes_.markNow();
    }
}

void StatusFile::write() {
    std::string bytes;
    try {
        const std::chrono::duration<double> now =
            std::chrono::system_clock::now().time_since_epoch();
        std::lock_guard guard(lock_);
        nlohmann::json timings = nlohmann::json::object();
        for (const auto& [name, ms] : timings_) timings[name] = ms;
        const nlohmann::json status = {{"version", version_},
                                       {"phase", phase_},
                                       {"detail", detail_},
                                       {"updatedAt", now.count()},
                                       {"timingsMs", std::move(timings)}};
        bytes = status.dump();
    } catch (const nlohmann::json::exception&) {
        return;  // not serialisable: the file stays as it was
    }
    (void)writeFileAtomically(file_, bytes);
}

std::map<std::string, double, std::less<>> StatusFile::timings() const {
    std::lock_guard guard(lock_);
    return timings_;
}

}  // namespace pralo
