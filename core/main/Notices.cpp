/*
 * Sorts the connector's news by kind and passes it on. Phases go through record() to the status
 * file and, unless they are an image's own steps, to the support log; messages and fractions go to
 * the status line. Reports go to the reporter, whose send callback reaches the network through a
 * weak pointer, so dropping the transport stops reports while the other paths keep working.
 */
#include "main/Notices.hpp"

#include "BuildConfig.hpp"
#include "net/ProgressReport.hpp"
#include "net/ProgressReporter.hpp"
#include "net/Transport.hpp"
#include "platform/SupportLog.hpp"
#include "rules/Approval.hpp"

namespace pralo {

namespace {

ProgressReporter::Send sendOn(const std::weak_ptr<Transport>& network) {
    // The capture has to be weak: a shared one would keep the transport alive as long as the
    // reporter, and resetting reportNetwork_ would stop nothing. Once the transport is gone, a
    // report is dropped without an error.
    return [network](const ApprovedManifest& manifest, const std::vector<std::string>& ids,
                     const std::string& error, bool display) {
        if (const auto transport = network.lock())
            sendReport(*transport, manifest, ids, error, display, transport->timing());
    };
}

}  // namespace

// Members are initialised in the order the header declares them, so reportNetwork_ must stay ahead
// of reporter_, whose callback is built from it.
Notices::Notices(Shell& shell, const std::filesystem::path& statusFile,
                 const std::shared_ptr<SerialQueue>& deferred, const Timing& timing,
                 const std::optional<std::filesystem::path>& extraCaFile)
    : status_(statusFile, std::string(build::version), deferred, timing.statusFileWindow),
      statusLine_(shell, deferred, timing.statusLineWindow),
      reportNetwork_(std::make_shared<Transport>(timing, extraCaFile)),
      reporter_(ProgressReporter::create(sendOn(reportNetwork_), timing)) {}

Notices::~Notices() = default;

void Notices::diagnostic(std::string_view phase) {
    record({}, phase, {});
}

void Notices::diagnostic(const ApprovedManifest& about, std::string_view phase,
                         std::string_view detail) {
    record(about.tag, phase, detail);
}

void Notices::record(std::string_view tag, std::string_view phase, std::string_view detail) {
    status_.record(phase, detail);
    // Each image's own steps would bury the rest; its failures are logged where they happen.
    if (imagePhase(phase)) return;
    std::string line = aboutExam(tag);
    line += "phase: ";
    line += phase;
    if (!detail.empty()) {
        line += " (";
        line += detail;
        line += ')';
    }
    // The prefix alone picks the level, hyphen included: a phase named just "error" would be
    // logged as information.
    if (phase.starts_with("error-")) {
        supportLog::warn(line);
    } else {
        supportLog::info(line);
    }
}

void Notices::ui(const std::string& message, std::optional<double> progress) {
    statusLine_.show(message, progress);
}

void Notices::progress(double fraction) {
    statusLine_.advance(fraction);
}

void Notices::report(const ApprovedManifest& manifest, const std::vector<std::string>& ids,
                     const std::string& error, bool display) {
    reporter_->submit(manifest, ids, error, display);
}

}  // namespace pralo
