#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "main/Shell.hpp"

namespace pralo {

// What the user sets that a transfer needs: the viewer's incoming folder, kept under "incoming",
// and its XML-RPC port, typed in the window and kept under "rpcPort" once valid.
class Preferences {
  public:
    explicit Preferences(Settings& settings) : settings_(settings) {}

    // The stored folder, as long as it still looks like a viewer's incoming folder.
    std::optional<std::filesystem::path> incomingFolder() const;
    // Keeps `chosen` when it looks like one; true when kept.
    bool keepIncomingFolder(const std::optional<std::filesystem::path>& chosen);
    // The port as typed, kept when it is one the viewer may listen on.
    std::optional<int> keepPort(const std::string& typed);

  private:
    Settings& settings_;
};

}  // namespace pralo
