#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <pugixml.hpp>

#include "rules/Timing.hpp"
#include "viewer/Rpc.hpp"

namespace pralo {

// The viewer as the connector reaches it, and the one way to reach it: its XML-RPC server on
// [::1] at `port`, and how long each call may take. Every call blocks its caller for at most its
// time-out plus the grace. A port and two times, cheap to copy; `shows`, `holds` and `open` are
// virtual so that tests can put a scripted viewer in its place.
class Viewer {
  public:
    explicit Viewer(int port, Seconds timeout = Timing{}.rpcTimeout,
                    Seconds grace = Timing{}.rpcGrace)
        : port_(port), timeout_(timeout), grace_(grace) {}
    virtual ~Viewer() = default;
    Viewer(const Viewer&) = default;
    Viewer& operator=(const Viewer&) = default;

    // `rpc` to this viewer, within `limit` when given, else the usual time-out.
    pugi::xml_document call(std::string_view method, const RpcParams& params = {},
                            std::optional<Seconds> limit = std::nullopt) const;
    // True when a 2D viewer window shows the series: some "seriesDICOMUID" member, at any depth
    // of the "GetDisplayed2DViewerSeries" reply, reads exactly `seriesUid`. Every failure reads
    // as false.
    virtual bool shows(std::string_view seriesUid) const;
    // True when the viewer's database holds the series: the "findObject" query for it answers a
    // non-empty "elements" array. Every failure reads as false. `seriesUid` must be a valid UID
    // (digits and dots), so it cannot break out of the quoted query.
    virtual bool holds(std::string_view seriesUid) const;
    // Asks the viewer to open the series ("DisplaySeries"). A failure is ignored: whether the
    // viewer obeyed shows in later `shows`.
    virtual void open(std::string_view seriesUid) const;
    // The INCOMING.noindex folder of the database the viewer shows, asked within `limit`; absent
    // when it cannot be asked, or its answer names no database folder.
    std::optional<std::filesystem::path> activeIncomingFolder(Seconds limit) const;

  private:
    int port_;
    Seconds timeout_;
    Seconds grace_;
};

// The XML-RPC port as the user typed it: an optional sign and decimal digits, nothing else (blanks
// included), from 1024 to 65535.
std::optional<int> viewerPort(std::string_view text);

inline Viewer viewerAt(int port, const Timing& timing) {
    return Viewer(port, timing.rpcTimeout, timing.rpcGrace);
}

}  // namespace pralo
