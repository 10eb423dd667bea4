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

// How long the display confirmation keeps asking the viewer: as long as the defined loop
// (`attempts` rounds of viewer calls, each followed by `pause`) would take with this viewer, its
// rounds' calls taken to last the mean of those seen so far. The viewer may be asked more often
// than that loop would; a round starts only while it is expected to end, its own pause included,
// within that time, so a viewer that never answers holds the confirmation no longer than the
// defined loop, and a slow one gets as long. A negative count counts as 0.
class DisplayBudget {
  public:
    DisplayBudget(int attempts, Seconds pause);

    // Whether another round may start `elapsed` after the first one started.
    bool allowsRound(Seconds elapsed) const;
    // One round's viewer calls took `calls`.
    void record(Seconds calls);
    // The defined loop's time with the calls seen so far (its last look not included).
    Seconds limit() const;

  private:
    int attempts_;
    Seconds pause_;
    int rounds_ = 0;
    Seconds calls_{0};
};

// The steady clock, in seconds since its epoch.
Seconds steadyNow();

// Waits until the series is indexed, opens it once, and waits until it is shown: rounds, each
// followed by `wait()`, for as long as `budget` allows by the clock `now`, then one last look.
// `open()` runs at most once, and only after the series was seen indexed and not yet shown. True
// when the series was seen shown; false when `cancelled()` said so or the budget ran out.
bool openSeriesOnce(const std::function<bool()>& isShown, const std::function<bool()>& isIndexed,
                    const std::function<void()>& open, const std::function<bool()>& cancelled,
                    const std::function<void()>& wait, DisplayBudget budget,
                    const std::function<Seconds()>& now = steadyNow);

}  // namespace pralo
