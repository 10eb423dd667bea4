/*
 * Encodes one set of progress facts as JSON and posts it through the transport, blocking the
 * calling thread during the exchanges and the pauses between them. The body is built once and
 * repeated unchanged on each attempt, so a server can see the same report twice if only its answer
 * was lost. The first accepted answer ends the work.
 */
#include "net/ProgressReport.hpp"

#include <nlohmann/json.hpp>

#include <thread>

#include "platform/SupportLog.hpp"
#include "rules/Approval.hpp"
#include "rules/ConnectorError.hpp"

namespace pralo {

std::optional<std::string> reportBody(const std::vector<std::string>& ids, const std::string& error,
                                      bool display) {
    try {
        nlohmann::json body = nlohmann::json::object();
        body["delivered"] = ids;
        body["error"] = error;
        body["displayConfirmed"] = display;
        // The strict default of dump() throws on text that is not UTF-8; the assignments above do
        // not check it.
        return body.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void sendReport(Transport& transport, const ApprovedManifest& manifest,
                const std::vector<std::string>& ids, const std::string& error, bool display,
                const Timing& timing) {
    const auto body = reportBody(ids, error, display);
    if (!body) return;
    Failure last;
    for (int attempt = 0; attempt < timing.reportAttempts; ++attempt) {
        // Three attempts make two pauses: none before the first, none after the last.
        if (attempt > 0) std::this_thread::sleep_for(timing.reportPause);
        try {
            transport.request(manifest, "progress", body, timing.reportTimeout);
            return;
        } catch (...) {
            // Reports are best effort: try again, then let it go.
            last = describe(std::current_exception());
        }
    }
    supportLog::warn(aboutExam(manifest.tag) + "progress report dropped after " +
                     std::to_string(timing.reportAttempts) + " attempts: " + logged(last) +
                     "; it held " + std::to_string(ids.size()) + " image(s)" +
                     (error.empty() ? "" : ", error " + error) +
                     (display ? ", the series shown" : ""));
}

}  // namespace pralo
