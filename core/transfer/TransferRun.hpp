#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/Approval.hpp"
#include "rules/Timing.hpp"

namespace pralo {

class Folder;
class Transport;

// What a transfer run needs from the connector that owns it. The connector's state lock guards
// the cancelled flag and the delivered set; none of these is called with a lock of the run held,
// except `ui`, which the run calls under its count lock so the counts shown keep their order (it
// never calls back into the run).
class RunHost {
  public:
    virtual ~RunHost() = default;

    virtual Transport& network() = 0;
    virtual const Timing& timing() const = 0;

    virtual bool cancelled() = 0;
    virtual bool isDelivered(const std::string& id) = 0;
    // Adds `id` and returns how many are delivered now.
    virtual std::size_t markDelivered(const std::string& id) = 0;
    virtual std::vector<std::string> deliveredIds() = 0;

    // The folder the run moves delivered files into, while it does (null once it stopped): the
    // journal names a delivered file only once that folder's file system has been flushed.
    virtual void deliveringInto(const Folder* incoming) = 0;
    // The journal is due for a rewrite: it is written within a short window, so a run of many
    // images writes it a few times a second instead of once per image, and flushes the files
    // delivered meanwhile to the disk in one step before it names them.
    virtual void journalDue(const std::string& url) = 0;
    // Writes a due journal now and waits for a write in progress; called before the outcome.
    virtual void flushJournal() = 0;
    virtual void removeJournal() = 0;
    virtual void diagnostic(std::string_view phase, std::string_view detail = {}) = 0;
    virtual void ui(const std::string& message, std::optional<double> progress = std::nullopt) = 0;
    virtual void report(const std::string& url, const std::vector<std::string>& ids,
                        const std::string& error = {}, bool display = false) = 0;
};

struct RunRequest {
    std::string url;  // the approved manifest URL, as text
    ApprovedManifest manifest;
    std::filesystem::path folder;  // the chosen incoming folder
    int port = 0;                  // the viewer's XML-RPC port
};

// Carries one transfer from the manifest to the series shown in the viewer: fetch and validate
// the manifest, re-announce what an earlier attempt delivered, prepare the staging folder,
// deliver the first instance of the display series alone, then every other instance with four
// workers while the display is confirmed. Records the outcome (status file, report, window) and
// returns the failure code, "" on success. Never throws.
std::string runTransfer(RunHost& host, const RunRequest& request);

}  // namespace pralo
