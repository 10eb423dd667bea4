#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rules/Approval.hpp"
#include "rules/ConnectorError.hpp"
#include "rules/Timing.hpp"
#include "viewer/Viewer.hpp"

namespace pralo {

class DeliveryLog;
class Transport;

// What a run tells the connector that owns it as it goes. `ui` is called under the run's count
// lock, so the counts shown keep their order; it never calls back into the run. A phase names
// the request it is about, whose tag marks its line in the log.
class RunEvents {
  public:
    virtual ~RunEvents() = default;

    virtual void diagnostic(const ApprovedManifest& about, std::string_view phase,
                            std::string_view detail = {}) = 0;
    virtual void ui(const std::string& message, std::optional<double> progress = std::nullopt) = 0;
    // The bar alone moves, within an image; the text shown stays. Called under the count lock.
    virtual void progress(double fraction) = 0;
    virtual void report(const ApprovedManifest& manifest, const std::vector<std::string>& ids,
                        const std::string& error = {}, bool display = false) = 0;
};

// What a run works with, all owned by the connector and outliving the run.
struct RunHost {
    Transport& network;
    const Viewer& viewer;
    DeliveryLog& log;
    RunEvents& events;
    const Timing& timing;
};

struct RunRequest {
    ApprovedManifest manifest;
    std::filesystem::path folder;  // the chosen incoming folder
    // Unnamed files where the system has them; off, named part files are renamed in.
    bool unnamedFiles = true;
};

// Carries one transfer from the manifest to the series shown in the viewer: fetch and validate
// the manifest, re-announce what an earlier attempt delivered, prepare the staging folder,
// deliver the first instance of the display series alone, then every other instance with four
// workers while the display is confirmed. Records the outcome (status file, report, window) and
// returns the failure, none on success. Once `stop` is requested the run ends at its next check
// ("cancelled"; a download under way finishes first). Never throws.
[[nodiscard]] std::optional<Failure> runTransfer(const RunHost& host, const RunRequest& request,
                                                 std::stop_token stop = {});

}  // namespace pralo
