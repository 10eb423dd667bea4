#include "viewer/Series.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace pralo {

// A pause of 2 s with a poll of 0.25 s caps the waits after a round at 8.
DisplayBudget::DisplayBudget(int attempts, Seconds pause, Seconds poll)
    : attempts_(std::max(attempts, 0)), pause_(pause), poll_(poll), mostPolls_(1) {
    // A poll of no length, or one as long as the pause, leaves each pause one wait; the cap
    // keeps the count an int.
    if (poll > Seconds(0) && pause > poll)
        mostPolls_ = static_cast<int>(std::min(std::round(pause / poll), 1e6));
}

bool DisplayBudget::allowsRound(Seconds elapsed) const {
    if (attempts_ == 0) return false;
    if (rounds_ == 0) return true;
    // A round is expected to take the mean calls so far and then its own pause.
    return elapsed + calls_ / rounds_ + polls_ * poll_ <= limit();
}

// Returns the waits due now and doubles the next ones up to the cap: from 1 with a cap of 8,
// rounds wait 1, 2, 4, 8, 8 polls.
int DisplayBudget::record(Seconds calls) {
    ++rounds_;
    calls_ += calls;
    const int polls = polls_;
    polls_ = std::min(2 * polls_, mostPolls_);
    return polls;
}

void DisplayBudget::restartPace() {
    polls_ = 1;
}

// Slow calls stretch the limit instead of using up attempts: 10 attempts with a 2 s pause and
// calls averaging 0.5 s allow 25 s.
Seconds DisplayBudget::limit() const {
    const Seconds meanCalls = rounds_ == 0 ? Seconds(0) : calls_ / rounds_;
    return attempts_ * (pause_ + meanCalls);
}

Seconds DisplayClock::now() const {
    return std::chrono::steady_clock::now().time_since_epoch();
}

void DisplayClock::wait(Seconds poll) {
    std::this_thread::sleep_for(poll);
}

bool openSeriesOnce(const Viewer& viewer, std::string_view seriesUid, DisplayBudget budget,
                    DisplayClock& clock, std::stop_token stop,
                    const std::function<void()>& beforeOpen) {
    bool opened = false;
    const Seconds start = clock.now();
    while (budget.allowsRound(clock.now() - start)) {
        if (stop.stop_requested()) return false;
        const Seconds asked = clock.now();
        if (opened) {
            if (viewer.shows(seriesUid)) return true;
        } else if (viewer.holds(seriesUid)) {
            if (viewer.shows(seriesUid)) return true;
            opened = true;
            if (beforeOpen) beforeOpen();
            viewer.open(seriesUid);
            budget.restartPace();
        }
        for (int polls = budget.record(clock.now() - asked); polls > 0; --polls)
            clock.wait(budget.poll());
    }
    if (stop.stop_requested()) return false;
    return viewer.shows(seriesUid);
}

}  // namespace pralo
