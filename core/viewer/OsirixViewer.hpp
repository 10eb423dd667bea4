#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rules/Timing.hpp"
#include "viewer/Viewer.hpp"

namespace pralo {

// The OsiriX family (Horos, OsiriX MD, OsiriX Lite, OsiriX): its data folders and bundles, and
// its XML-RPC server on [::1] at the port the user set. Each call blocks its caller for at most
// its time-out plus the grace.
class OsirixViewer final : public Viewer {
  public:
    explicit OsirixViewer(const ViewerSetup& setup = {});

    // Named "INCOMING.noindex" exactly, a directory, with "DATABASE.noindex" beside it, in a data
    // folder whose name contains "osirix" or "horos" in any letter case.
    bool ownsFolder(const std::filesystem::path& folder) const override;
    // Horos's data folder in `home` when there is one, else OsiriX's.
    std::filesystem::path chooserStart(const std::filesystem::path& home) const override;
    // Horos when the data folder's name contains "horos" in any letter case, else OsiriX MD,
    // OsiriX Lite and OsiriX in that order of preference, looked up in Applications under the
    // setup's root. When no installed bundle of the family runs, the first installed one starts.
    ViewerStart ensureRunning(const std::filesystem::path& folder) const override;
    // An optional sign and decimal digits, nothing else (blanks included), from 1024 to 65535.
    std::optional<int> listenAt(std::string_view typed) override;

    // Asked by "PathToFrontDCM" within the bank time-out: the folder beside the front image's
    // DATABASE.noindex.
    std::optional<std::filesystem::path> shownFolder() const override;
    // The "findObject" query for the series answers a non-empty "elements" array. The UID is
    // valid, so it cannot break out of the quoted query.
    bool holds(std::string_view seriesUid) const override;
    // Some "seriesDICOMUID" member, at any depth of the "GetDisplayed2DViewerSeries" reply, reads
    // exactly `seriesUid`.
    bool shows(std::string_view seriesUid) const override;
    // "DisplaySeries".
    void open(std::string_view seriesUid) const override;

    // Replies whose error reads 0 as text are accepted; INCOMING.noindex is the family's in
    // "Horos Data" and "OsiriX Data.nosync", not in "Other Data".
    std::optional<std::string> brokenRule() const override;

  private:
    const std::filesystem::path applications_;
    const Seconds timeout_;
    const Seconds bankTimeout_;
    const Seconds grace_;
    std::atomic<int> port_{0};  // no port until one is taken: every call fails
};

}  // namespace pralo
