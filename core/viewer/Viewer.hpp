#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <pugixml.hpp>

#include "rules/Timing.hpp"
#include "viewer/Rpc.hpp"

namespace pralo {

// The viewer as a transfer reaches it: its XML-RPC server on [::1] at `port`, and how long each
// call may take. Every call blocks its caller for at most its time-out plus the grace.
struct Viewer {
    int port = 0;
    Seconds timeout = Timing{}.rpcTimeout;
    Seconds grace = Timing{}.rpcGrace;

    // `rpc` to this viewer, within `limit` when given, else the usual time-out.
    pugi::xml_document call(std::string_view method, const RpcParams& params = {},
                            std::optional<Seconds> limit = std::nullopt) const;
    // `seriesShown` and `seriesIndexed` asked of this viewer.
    bool shows(std::string_view seriesUid) const;
    bool holds(std::string_view seriesUid) const;
    // The INCOMING.noindex folder of the database the viewer shows, asked within `limit`; absent
    // when it cannot be asked, or its answer names no database folder.
    std::optional<std::filesystem::path> activeIncomingFolder(Seconds limit) const;
};

// The XML-RPC port as the user typed it: an optional sign and decimal digits, nothing else (blanks
// included), from 1024 to 65535.
std::optional<int> viewerPort(std::string_view text);

inline Viewer viewerAt(int port, const Timing& timing) {
    return Viewer{port, timing.rpcTimeout, timing.rpcGrace};
}

}  // namespace pralo
