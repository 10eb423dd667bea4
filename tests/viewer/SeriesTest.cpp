#include "viewer/Series.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ScriptedViewer.hpp"

namespace pralo {
namespace {

using test::member;
using test::replyWith;

std::string window(const std::string& uid) {
    return "<value><struct>" + member("seriesDICOMUID", "<string>" + uid + "</string>") +
           "</struct></value>";
}

std::string list(const std::string& name, const std::string& values) {
    return member(name, "<array><data>" + values + "</data></array>");
}

TEST(SeriesShown, LooksForTheUidAtAnyDepth) {
    const std::string uid = "1.2.840.1.7";
    const struct {
        std::string name;
        std::string reply;
        bool shown;
    } cases[] = {
        {"one window", replyWith(member("error", "0") + list("windows", window(uid))), true},
        {"second of several windows",
         replyWith(member("error", "0") + list("windows", window("1.2.9") + window(uid))), true},
        {"bare member", replyWith(member("error", "0") + member("seriesDICOMUID", uid)), true},
        {"no window", replyWith(member("error", "0") + list("windows", "")), false},
        {"another series", replyWith(member("error", "0") + list("windows", window("1.2.9"))),
         false},
        {"trailing blanks", replyWith(member("error", "0") + list("windows", window(uid + " "))),
         false},
        {"prefix only", replyWith(member("error", "0") + list("windows", window(uid + ".1"))),
         false},
        {"reply error", replyWith(member("error", "1") + list("windows", window(uid))), false},
        {"malformed", replyWith(member("error", "0") + list("windows", window(uid))) + "<x/>",
         false},
    };
    test::ScriptedViewer viewer;
    for (const auto& c : cases) {
        viewer.answer(c.reply);
        EXPECT_EQ(seriesShown(uid, viewer.port()), c.shown) << c.name;
    }
    const auto requests = viewer.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().body.find("<methodName>GetDisplayed2DViewerSeries</methodName>"
                                        "<params><param><value><struct></struct>"),
              std::string::npos);
}

TEST(SeriesIndexed, AsksForTheSeriesAndCountsTheElements) {
    const struct {
        std::string name;
        std::string reply;
        bool indexed;
    } cases[] = {
        {"one element",
         replyWith(
             member("error", "0") +
             list("elements", "<value><struct>" + member("name", "CT") + "</struct></value>")),
         true},
        {"empty elements", replyWith(member("error", "0") + list("elements", "")), false},
        {"no elements member", replyWith(member("error", "0")), false},
        {"reply error", replyWith(member("error", "-1") + list("elements", "<value>x</value>")),
         false},
    };
    test::ScriptedViewer viewer;
    for (const auto& c : cases) {
        viewer.answer(c.reply);
        EXPECT_EQ(seriesIndexed("1.2.3", viewer.port()), c.indexed) << c.name;
    }
    const std::string body = viewer.requests().back().body;
    for (const char* piece :
         {"<methodName>findObject</methodName>",
          "<member><name>table</name><value><string>Series</string></value></member>",
          "<member><name>request</name><value><string>seriesDICOMUID == "
          "&apos;1.2.3&apos;</string></value></member>",
          "<member><name>execute</name><value><string>Nothing</string></value></member>"})
        EXPECT_NE(body.find(piece), std::string::npos) << piece;
}

TEST(SeriesQueries, ReadAnUnreachableViewerAsNo) {
    int port = 0;
    {
        test::ScriptedViewer gone;
        port = gone.port();
    }
    EXPECT_FALSE(seriesShown("1.2.3", port));
    EXPECT_FALSE(seriesIndexed("1.2.3", port));
}

// Scripted checks: each answers from its list in turn and keeps answering the last entry. The
// trace records every call: c(ancelled) i(ndexed) s(hown) o(pen) w(ait).
struct Script {
    std::vector<bool> cancelled{false};
    std::vector<bool> indexed{false};
    std::vector<bool> shown{false};
};

bool next(const std::vector<bool>& answers, std::size_t& at) {
    const bool answer = answers[std::min(at, answers.size() - 1)];
    ++at;
    return answer;
}

// Each wait takes a second of a fake clock and the checks none, so a pause of a second makes the
// budget allow exactly `attempts` rounds.
std::pair<bool, std::string> runScript(const Script& script, int attempts) {
    std::string trace;
    std::size_t c = 0, i = 0, s = 0;
    Seconds clock{0};
    const bool result = openSeriesOnce(
        [&] {
            trace += 's';
            return next(script.shown, s);
        },
        [&] {
            trace += 'i';
            return next(script.indexed, i);
        },
        [&] { trace += 'o'; },
        [&] {
            trace += 'c';
            return next(script.cancelled, c);
        },
        [&] {
            trace += 'w';
            clock += Seconds(1);
        },
        DisplayBudget(attempts, Seconds(1)), [&] { return clock; });
    return {result, trace};
}

TEST(OpenSeriesOnce, FollowsItsOrder) {
    const struct {
        std::string name;
        Script script;
        int attempts;
        bool result;
        std::string trace;
    } cases[] = {
        {"no attempts: only the final check", {{false}, {false}, {true}}, 0, true, "cs"},
        {"no attempts, cancelled", {{true}, {false}, {true}}, 0, false, "c"},
        {"already shown: never opened", {{false}, {true}, {true}}, 3, true, "cis"},
        {"indexed late, shown two attempts after opening",
         {{false}, {false, false, true}, {false, false, true}},
         6,
         true,
         "ciw"
         "ciw"
         "cisow"
         "csw"
         "cs"},
        {"shown only at the final check",
         {{false}, {false}, {true}},
         2,
         true,
         "ciw"
         "ciw"
         "cs"},
        {"opened once, never shown",
         {{false}, {true}, {false}},
         3,
         false,
         "cisow"
         "csw"
         "csw"
         "cs"},
        {"never indexed: never opened",
         {{false}, {false}, {false}},
         2,
         false,
         "ciw"
         "ciw"
         "cs"},
        {"cancelled between attempts",
         {{false, false, true}, {false}, {true}},
         5,
         false,
         "ciw"
         "ciw"
         "c"},
        {"cancelled before the final check",
         {{false, true}, {false}, {true}},
         1,
         false,
         "ciw"
         "c"},
        {"negative attempts count as none", {{false}, {true}, {true}}, -4, true, "cs"},
    };
    for (const auto& c : cases) {
        const auto [result, trace] = runScript(c.script, c.attempts);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(trace, c.trace) << c.name;
    }
}

// A viewer on a fake clock: its n-th call takes `call(n)`, it finds the series when `indexed`,
// and once opened shows it from `showsAt` on (never when absent).
struct TimedViewer {
    std::function<Seconds(int)> call;
    bool indexed = true;
    std::optional<Seconds> showsAt;
};

struct Waited {
    bool shown;
    Seconds total;
    int rounds;
};

// The display confirmation with the product's timings against `viewer`, with no real waiting.
Waited confirmOnFakeClock(const TimedViewer& viewer) {
    const Timing timing;
    Seconds clock{0};
    int calls = 0, rounds = 0;
    bool opened = false;
    const auto ask = [&] { clock += viewer.call(calls++); };
    const bool shown = openSeriesOnce(
        [&] {
            ask();
            return opened && viewer.showsAt && clock >= *viewer.showsAt;
        },
        [&] {
            ask();
            return viewer.indexed;
        },
        [&] {
            ask();
            opened = true;
        },
        [] { return false; },
        [&] {
            ++rounds;
            clock += timing.displayPoll;
        },
        DisplayBudget(timing.displayAttempts, timing.displayPause), [&] { return clock; });
    return {shown, clock, rounds};
}

// The defined loop's time (90 rounds, a 0.35 s pause after each, then one last look) with a
// viewer whose n-th call takes call(n), when that loop makes `calls` calls.
double definedLoop(const std::function<Seconds(int)>& call, int calls) {
    double total = 90 * 0.35;
    for (int n = 0; n < calls; ++n) total += call(n).count();
    return total;
}

TEST(DisplayBudget, AsksOftenButWaitsNoLongerThanTheDefinedLoopWithTheSameViewer) {
    const auto constant = [](double seconds) { return [=](int) { return Seconds(seconds); }; };
    const auto varying = [](int n) { return Seconds(n % 2 == 0 ? 1.0 : 1.5); };
    // With the series indexed and never shown, the defined loop's first round asks, finds and
    // opens, the other 89 ask once, then the last look: 93 calls. Never indexed: 91 calls. The
    // fast loop, its last look included, may end up to one poll (0.05 s) before the defined
    // loop's rounds would.
    const struct {
        std::string name;
        TimedViewer viewer;
        bool shown;
        double atLeast;
        double atMost;
        int minRounds;
    } cases[] = {
        {"answers at once, never shows the series",
         {constant(0), true, std::nullopt},
         false,
         90 * 0.35 - 0.05,
         definedLoop(constant(0), 93),
         600},
        // Every query runs into its 2 s time-out and the grace.
        {"never answers",
         {constant(2.2), false, std::nullopt},
         false,
         90 * (0.35 + 2.2) - 0.05,
         definedLoop(constant(2.2), 91),
         100},
        // A viewer busy importing.
        {"answers every query in 1.5 s",
         {constant(1.5), true, std::nullopt},
         false,
         90 * (0.35 + 1.5),
         definedLoop(constant(1.5), 93),
         100},
        {"answers in 1 to 1.5 s",
         {varying, true, std::nullopt},
         false,
         90 * (0.35 + 1.25),
         definedLoop(varying, 93),
         100},
        {"answers at once, shows the series a second after it was opened",
         {constant(0), true, Seconds(1)},
         true,
         1.0,
         1.05,
         20},
    };
    for (const auto& c : cases) {
        const Waited waited = confirmOnFakeClock(c.viewer);
        EXPECT_EQ(waited.shown, c.shown) << c.name;
        EXPECT_GE(waited.total.count(), c.atLeast - 1e-9) << c.name;
        EXPECT_LE(waited.total.count(), c.atMost + 1e-9) << c.name;
        EXPECT_GE(waited.rounds, c.minRounds) << c.name << ": asked as often as the poll allows";
    }
}

TEST(DisplayBudget, TakesTheMeanOfTheRoundsSeenSoFar) {
    DisplayBudget budget(4, Seconds(0.5));
    EXPECT_DOUBLE_EQ(budget.limit().count(), 2.0);
    EXPECT_TRUE(budget.allowsRound(Seconds(0)));
    budget.record(Seconds(1));
    budget.record(Seconds(0));
    EXPECT_DOUBLE_EQ(budget.limit().count(), 4.0);  // 4 x (0.5 + 0.5)
    // Two rounds took 2.4 s with their pauses: the next is expected to end at 3.6 s, within
    // the limit; after 2.8 s, at 4.2 s, past it.
    EXPECT_TRUE(budget.allowsRound(Seconds(2.4)));
    EXPECT_FALSE(budget.allowsRound(Seconds(2.8)));
    EXPECT_FALSE(DisplayBudget(0, Seconds(1)).allowsRound(Seconds(0)));
    EXPECT_FALSE(DisplayBudget(-3, Seconds(1)).allowsRound(Seconds(0)));
}

}  // namespace
}  // namespace pralo
