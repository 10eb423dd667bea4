/*
 * Reads and writes the two kept settings, checking the folder against the viewer both when it is
 * kept and each time it is read for use, since what the viewer owns may change in between.
 */
#include "main/Preferences.hpp"

#include "viewer/Viewer.hpp"

namespace pralo {

namespace {
const std::string incomingKey = "incoming";
const std::string portKey = "rpcPort";
}  // namespace

std::optional<std::filesystem::path> Preferences::incomingFolder() const {
    auto stored = storedIncomingFolder();
    if (!stored || !viewer_.ownsFolder(*stored)) return std::nullopt;
    return stored;
}

std::optional<std::filesystem::path> Preferences::storedIncomingFolder() const {
    const auto text = settings_.text(incomingKey);
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
}

bool Preferences::keepIncomingFolder(const std::optional<std::filesystem::path>& chosen) {
    // A refused choice leaves the folder kept earlier in place.
    if (!chosen || !viewer_.ownsFolder(*chosen)) return false;
    settings_.setText(incomingKey, chosen->string());
    return true;
}

void Preferences::keepPort(int port) {
    settings_.setInteger(portKey, port);
}

std::string Preferences::launchPortText(Settings& settings) {
    const auto port = settings.integer(portKey);
    // Only a missing value or 0 falls back; a kept -5 would show as "-5".
    if (!port || *port == 0) return "8080";
    return std::to_string(*port);
}

}  // namespace pralo
