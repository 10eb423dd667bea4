#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/Transport.hpp"
#include "rules/Approval.hpp"
#include "rules/Timing.hpp"

namespace pralo {

// The body of one progress message: {"delivered":[ids...],"error":"...","displayConfirmed":b},
// compact. Nothing when it cannot be written (text that is not UTF-8).
std::optional<std::string> reportBody(const std::vector<std::string>& ids, const std::string& error,
                                      bool display);

// Posts one report to the transfer's "progress" resource beside its manifest: up to
// `timing.reportAttempts` attempts of `timing.reportTimeout` each, `timing.reportPause` apart.
// Best effort: a report that fails every attempt is dropped; nothing is thrown.
void sendReport(Transport& transport, const ApprovedManifest& manifest,
                const std::vector<std::string>& ids, const std::string& error, bool display,
                const Timing& timing = {});

}  // namespace pralo
