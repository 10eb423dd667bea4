#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pralo {

// True when `folder` looks like a viewer's incoming folder: it is named "INCOMING.noindex"
// exactly, is a directory, has "DATABASE.noindex" beside it, and its parent's name contains
// "osirix" or "horos" in any letter case. Looks at the file system only; never fails.
bool validIncomingFolder(const std::filesystem::path& folder);

// Where the folder chooser starts: the Horos data folder under `home` when there is one, else
// OsiriX's.
std::filesystem::path chooserStart(const std::filesystem::path& home);

// What `ensureViewerRunning` found or did.
struct ViewerStart {
    enum class Outcome {
        alreadyRunning,  // `bundle` is installed and runs
        started,         // `bundle`'s program was executed
        launchFailed,    // `bundle` could not be started; `why` says what stopped it
        noneInstalled,   // `why` names the bundles looked for and where
    };
    Outcome outcome = Outcome::noneInstalled;
    std::filesystem::path bundle;
    std::string why;
    bool operator==(const ViewerStart&) const = default;
};

// Makes sure a viewer of the folder's family runs: Horos when the data folder's name contains
// "horos" in any letter case, else the OsiriX family (OsiriX MD, OsiriX Lite, OsiriX, in that
// order of preference), looked up under `appsRoot`/Applications ("/" in the product). When no
// installed bundle of the family runs, the first installed one is started and not waited for.
// Never fails: what happened is the answer.
ViewerStart ensureViewerRunning(const std::filesystem::path& folder,
                                const std::filesystem::path& appsRoot);

}  // namespace pralo
