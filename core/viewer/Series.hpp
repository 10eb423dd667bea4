#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "rules/Timing.hpp"
#include "viewer/Viewer.hpp"

namespace pralo {

// How long and how often the display confirmation asks the viewer. How long: as long as the
// defined loop (`attempts` rounds of viewer calls, each followed by `pause`) would take with this
// viewer, its rounds' calls taken to last the mean of those seen so far; a round starts only while
// it is expected to end, its own pause included, within that time, so a viewer that never answers
// holds the confirmation no longer than the defined loop, and a slow one gets as long. How often:
// each of the clock's waits lasts `poll`; the pause after the first round is one of them and
// doubles after each round up to `pause` (taken as a whole number of polls, at least one), so the
// first answers come soon and a busy viewer is then asked about as often as the defined loop asks
// it. With `poll` equal to `pause` every pause is one wait. A negative count counts as 0.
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
    // How long one wait lasts.
    Seconds poll() const { return poll_; }

  private:
    int attempts_;
    Seconds pause_;
    Seconds poll_;
    int mostPolls_;
    int polls_ = 1;  // the pause after the coming round
    int rounds_ = 0;
    Seconds calls_{0};
};

// The clock the display confirmation runs on: `now()` reads it, `wait(poll)` is one poll of a
// pause. This one is the steady clock and sleeps; tests put a fake one in its place, so they
// wait for nothing.
class DisplayClock {
  public:
    virtual ~DisplayClock() = default;
    virtual Seconds now() const;
    virtual void wait(Seconds poll);
};

// Waits until `viewer` holds the series `seriesUid`, opens it once, and waits until it shows it:
// rounds, each followed by the pause `budget` sets (that many `clock.wait(budget.poll())`), for
// as long as `budget` allows by `clock`, then one last look. Opening starts the budget's pace
// over. `viewer.open` runs at most once, only after the series was seen held and not yet shown,
// and `beforeOpen`, when given, just before it. `stop` is looked at before each round and before
// the last look. True when the series was seen shown; false when a stop was requested or the
// budget ran out.
bool openSeriesOnce(const Viewer& viewer, std::string_view seriesUid, DisplayBudget budget,
                    DisplayClock& clock, std::stop_token stop,
                    const std::function<void()>& beforeOpen = {});

}  // namespace pralo
