/*
 * Checks the user's settings before storing them, and the folder again at each read, since it may
 * have stopped qualifying since then.
 */
#include "main/Preferences.hpp"

#include "viewer/Viewer.hpp"
#include "viewer/ViewerFolder.hpp"

namespace pralo {

std::optional<std::filesystem::path> Preferences::incomingFolder() const {
    const auto text = settings_.text("incoming");
    if (!text || !validIncomingFolder(*text)) return std::nullopt;
    return std::filesystem::path(*text);
}

bool Preferences::keepIncomingFolder(const std::optional<std::filesystem::path>& chosen) {
    if (!chosen || !validIncomingFolder(*chosen)) return false;
    settings_.setText("incoming", chosen->string());
    return true;
}

// Text that is no valid port gives nothing back and leaves the stored port as it was.
std::optional<int> Preferences::keepPort(const std::string& typed) {
    const auto port = viewerPort(typed);
    if (port) settings_.setInteger("rpcPort", *port);
    return port;
}

}  // namespace pralo
