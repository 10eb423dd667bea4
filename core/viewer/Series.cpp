/*
 * Asks the viewer over RPC whether it shows or has indexed a series, and runs the loop that opens
 * a series once and waits for it to appear. The loop reaches the viewer only through callbacks,
 * while DisplayBudget decides how many waits follow a round and whether another round fits.
 */
#include "viewer/Series.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "viewer/Rpc.hpp"

namespace pralo {

bool seriesShown(std::string_view uid, int port, Seconds timeout, Seconds grace) {
    try {
        const pugi::xml_document reply =
            rpc("GetDisplayed2DViewerSeries", {}, port, timeout, grace);
        const auto shown = xpathStrings(reply, "//member[name='seriesDICOMUID']/value");
        return std::find(shown.begin(), shown.end(), uid) != shown.end();
    } catch (...) {
        // A failed call reads as "not shown", so a polling caller simply asks again.
        return false;
    }
}

bool seriesIndexed(std::string_view uid, int port, Seconds timeout, Seconds grace) {
    try {
        const RpcParams params{
            {"table", "Series"},
            {"request", "seriesDICOMUID == '" + std::string(uid) + "'"},
            {"execute", "Nothing"},
        };
        const pugi::xml_document reply = rpc("findObject", params, port, timeout, grace);
        return !reply.select_nodes("//member[name='elements']/value/array/data/value").empty();
    } catch (...) {
        return false;
    }
}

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

Seconds steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

bool openSeriesOnce(const std::function<bool()>& isShown, const std::function<bool()>& isIndexed,
                    const std::function<void()>& open, const std::function<bool()>& cancelled,
                    const std::function<void()>& wait, DisplayBudget budget,
                    const std::function<Seconds()>& now) {
    bool opened = false;
    const Seconds start = now();
    while (budget.allowsRound(now() - start)) {
        if (cancelled()) return false;
        const Seconds asked = now();
        if (opened) {
            if (isShown()) return true;
        } else if (isIndexed()) {
            // A series already on screen needs no open call.
            if (isShown()) return true;
            // Never cleared, so later rounds only ask whether the series is shown.
            opened = true;
            open();
            budget.restartPace();
        }
        for (int polls = budget.record(now() - asked); polls > 0; --polls) wait();
    }
    if (cancelled()) return false;
    // Catches a series that appeared during the last waits; with zero attempts this is the only
    // check.
    return isShown();
}

}  // namespace pralo
