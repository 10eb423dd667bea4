#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "main/Connector.hpp"
#include "persist/StatusFile.hpp"

namespace pralo {

// What tests read of the objects they drive, which the product itself never asks for: their way in
// is here, not in the product's public members.
struct ConnectorProbe {
    // Main thread, as the connector's request state is.
    static bool busy(const Connector& connector) { return connector.busy(); }
    static std::optional<std::string> current(const Connector& connector) {
        return connector.current();
    }
    static std::deque<std::string> pending(const Connector& connector) {
        return connector.pending();
    }
    // Any thread.
    static std::vector<std::string> deliveredIds(Connector& connector) {
        return connector.deliveredIds();
    }
};

struct StatusFileProbe {
    // The phases' timings as taken, before a deferred write puts them in the file.
    static std::map<std::string, double, std::less<>> timings(const StatusFile& status) {
        return status.timings();
    }
};

}  // namespace pralo
