#pragma once

#include <functional>
#include <string_view>

#include "rules/Timing.hpp"

namespace pralo {

// True when a 2D viewer window of the viewer shows the series `uid`: some "seriesDICOMUID" member,
// at any depth of the "GetDisplayed2DViewerSeries" reply, reads exactly `uid`. Every failure
// reads as false.
bool seriesShown(std::string_view uid, int port, Seconds timeout = Timing{}.rpcTimeout,
                 Seconds grace = Timing{}.rpcGrace);

// True when the viewer's database holds the series `uid`: the "findObject" query for it answers
// a non-empty "elements" array. Every failure reads as false. `uid` must be a valid UID (digits
// and dots), so it cannot break out of the quoted query.
bool seriesIndexed(std::string_view uid, int port, Seconds timeout = Timing{}.rpcTimeout,
                   Seconds grace = Timing{}.rpcGrace);

// Waits until the series is indexed, opens it once, and waits until it is shown; at most
// `attempts` rounds, each followed by `wait()`, then one last look. `open()` runs at most once,
// and only after the series was seen indexed and not yet shown. True when the series was seen
// shown; false when `cancelled()` said so or the rounds ran out. A negative count counts as 0.
bool openSeriesOnce(const std::function<bool()>& isShown, const std::function<bool()>& isIndexed,
                    const std::function<void()>& open, const std::function<bool()>& cancelled,
                    const std::function<void()>& wait, int attempts = 30);

}  // namespace pralo
