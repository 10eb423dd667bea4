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

// How long and how often the display confirmation asks the viewer. How long: as long as the
// defined loop (`attempts` rounds of viewer calls, each followed by `pause`) would take with this
// viewer, its rounds' calls taken to last the mean of those seen so far; a round starts only while
// it is expected to end, its own pause included, within that time, so a viewer that never answers
// holds the confirmation no longer than the defined loop, and a slow one gets as long. How often:
// the caller's `wait()` lasts `poll`; the pause after the first round is one of them and doubles
// after each round up to `pause` (taken as a whole number of polls, at least one), so the first
// answers come soon and a busy viewer is then asked about as often as the defined loop asks it.
// With `poll` equal to `pause` every pause is one wait. A negative count counts as 0.
class DisplayBudget {
  public:
    DisplayBudget(int attempts, Seconds pause, Seconds poll);
    DisplayBudget(int attempts, Seconds pause) : DisplayBudget(attempts, pause, pause) {}

    // Whether another round may start `elapsed` after the first one started.
    bool allowsRound(Seconds elapsed) const;
    // One round's viewer calls took `calls`; returns the polls to wait before the next round.
    int record(Seconds calls);
    // The pace starts over from one poll, so a series just opened is seen soon after it shows.
    void restartPace();
    // The defined loop's time with the calls seen so far (its last look not included).
    Seconds limit() const;

  private:
    int attempts_;
    Seconds pause_;
    Seconds poll_;
    int mostPolls_;
    int polls_ = 1;  // the pause after the coming round
    int rounds_ = 0;
    Seconds calls_{0};
};

// The steady clock, in seconds since its epoch.
Seconds steadyNow();

// Waits until the series is indexed, opens it once, and waits until it is shown: rounds, each
// followed by the pause `budget` sets (that many calls of `wait()`), for as long as `budget`
// allows by the clock `now`, then one last look. Opening starts the budget's pace over.
// `open()` runs at most once, and only after the series was seen indexed and not yet shown. True
// when the series was seen shown; false when `cancelled()` said so or the budget ran out.
bool openSeriesOnce(const std::function<bool()>& isShown, const std::function<bool()>& isIndexed,
                    const std::function<void()>& open, const std::function<bool()>& cancelled,
                    const std::function<void()>& wait, DisplayBudget budget,
                    const std::function<Seconds()>& now = steadyNow);

}  // namespace pralo
