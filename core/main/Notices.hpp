#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/Shell.hpp"
#include "main/StatusLine.hpp"
#include "persist/StatusFile.hpp"
#include "platform/SerialQueue.hpp"
#include "rules/Timing.hpp"
#include "transfer/TransferRun.hpp"

namespace pralo {

class ProgressReporter;
class Transport;

// Where the connector's news goes, from any thread: phases to the status file, texts to the
// window's status line, delivered ids and outcomes to the server's progress reports. Intake and the
// running transfer both tell it.
class Notices final : public RunEvents {
  public:
    // The status file and the status line defer their writes on `deferred`.
    Notices(Shell& shell, const std::filesystem::path& statusFile,
            const std::shared_ptr<SerialQueue>& deferred, const Timing& timing,
            const std::optional<std::filesystem::path>& extraCaFile);
    ~Notices() override;
    Notices(const Notices&) = delete;
    Notices& operator=(const Notices&) = delete;

    // Nothing is sent from here on (a send under way ends): the connector's last moments, while
    // it waits for its transfer to stop, tell the server nothing.
    void silence() { reportNetwork_.reset(); }

    // A phase of the connector's own, about no request ("started").
    void diagnostic(std::string_view phase);
    void diagnostic(const ApprovedManifest& about, std::string_view phase,
                    std::string_view detail = {}) override;
    void ui(const std::string& message, std::optional<double> progress = std::nullopt) override;
    void progress(double fraction) override;
    void report(const ApprovedManifest& manifest, const std::vector<std::string>& ids = {},
                const std::string& error = {}, bool display = false) override;

  private:
    void record(std::string_view tag, std::string_view phase, std::string_view detail);

    StatusFile status_;
    StatusLine statusLine_;
    // Reports have a transport of their own, so a report never waits behind a download. A send
    // under way holds it; once this goes, nothing more is sent. Main thread.
    std::shared_ptr<Transport> reportNetwork_;
    const std::shared_ptr<ProgressReporter> reporter_;
};

}  // namespace pralo
