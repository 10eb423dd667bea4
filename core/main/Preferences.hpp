#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "main/Shell.hpp"

namespace pralo {

class Viewer;

// What the user sets that a transfer needs: the viewer's incoming folder, kept under "incoming",
// and the port it listens on, typed in the window and kept under "rpcPort" once valid.
class Preferences {
  public:
    Preferences(Settings& settings, const Viewer& viewer) : settings_(settings), viewer_(viewer) {}

    // The stored folder, as long as it is still one of the viewer's.
    std::optional<std::filesystem::path> incomingFolder() const;
    // The stored folder whatever it is now, for the log to name one the viewer no longer owns.
    std::optional<std::filesystem::path> storedIncomingFolder() const;
    // Keeps `chosen` when it is one of the viewer's; true when kept.
    bool keepIncomingFolder(const std::optional<std::filesystem::path>& chosen);
    // Keeps a port the viewer took.
    void keepPort(int port);

    // The port field's text at launch: the kept port in decimal, or "8080" when none (or 0) is
    // kept. Any other value shows as it is and is judged only when a transfer starts.
    static std::string launchPortText(Settings& settings);

  private:
    Settings& settings_;
    const Viewer& viewer_;
};

}  // namespace pralo
