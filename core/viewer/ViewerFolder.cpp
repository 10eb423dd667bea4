/*
 * Recognises a viewer's incoming folder by its name and surroundings, and gets a matching viewer
 * running. The name of the data folder, the incoming folder's parent, decides both: it must name a
 * known family for the folder to be valid, and it selects which bundles are looked for. File
 * system errors count as "not there".
 */
#include "viewer/ViewerFolder.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/Apps.hpp"

namespace pralo {

namespace {

// "a/b/" names the same folder as "a/b"; its last component is "b".
std::filesystem::path trimmed(const std::filesystem::path& folder) {
    // Without this, `filename()` of "a/b/" would be empty. The last character is kept, so "/"
    // stays the root.
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes stay
// intact.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// "/d/Horos Data/INCOMING.noindex/" gives "horos data".
std::string dataFolderName(const std::filesystem::path& incoming) {
    return lowered(trimmed(incoming).parent_path().filename().string());
}

}  // namespace

std::filesystem::path chooserStart(const std::filesystem::path& home) {
    std::error_code ec;
    const auto horos = home / "Documents" / "Horos Data";
    // The link itself is looked at, not its target, so a symbolic link counts even when its target
    // is absent.
    if (std::filesystem::exists(std::filesystem::symlink_status(horos, ec))) return horos;
    return home / "OsiriX Data.nosync";
}

bool validIncomingFolder(const std::filesystem::path& folder) {
    const std::filesystem::path incoming = trimmed(folder);
    if (incoming.filename() != "INCOMING.noindex") return false;
    std::error_code ec;
    if (!std::filesystem::is_directory(incoming, ec)) return false;
    if (!std::filesystem::exists(incoming.parent_path() / "DATABASE.noindex", ec)) return false;
    const std::string name = dataFolderName(incoming);
    return name.find("osirix") != std::string::npos || name.find("horos") != std::string::npos;
}

ViewerStart ensureViewerRunning(const std::filesystem::path& folder,
                                const std::filesystem::path& appsRoot) {
    // The folder is not validated here: any name without "horos" falls to the OsiriX family, and
    // one with both words goes to Horos.
    const bool horos = dataFolderName(folder).find("horos") != std::string::npos;
    const std::vector<std::string> candidates =
        horos ? std::vector<std::string>{"Horos.app"}
              : std::vector<std::string>{"OsiriX MD.app", "OsiriX Lite.app", "OsiriX.app"};

    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> installed;
    for (const auto& name : candidates) {
        const std::filesystem::path bundle = appsRoot / "Applications" / name;
        std::error_code ec;
        if (!std::filesystem::exists(bundle, ec)) continue;
        // A bundle whose identifier cannot be read stays in the list: it never counts as running
        // but can still be launched.
        installed.emplace_back(bundle, bundleIdentifier(bundle));
    }
    if (installed.empty()) {
        std::string names;
        for (const auto& name : candidates) names += (names.empty() ? "" : ", ") + name;
        return {ViewerStart::Outcome::noneInstalled,
                {},
                "none of " + names + " in " + (appsRoot / "Applications").string()};
    }

    // Every installed bundle is checked before any launch, so a running OsiriX Lite is used even
    // when OsiriX MD is installed too.
    const std::set<std::string> running = runningBundleIdentifiers();
    for (const auto& [bundle, identifier] : installed)
        if (identifier && running.contains(*identifier))
            return {ViewerStart::Outcome::alreadyRunning, bundle, {}};

    const std::filesystem::path& chosen = installed.front().first;
    const auto launched = launchBundle(chosen);
    if (!launched) return {ViewerStart::Outcome::launchFailed, chosen, launched.error()};
    return {ViewerStart::Outcome::started, chosen, {}};
}

}  // namespace pralo
