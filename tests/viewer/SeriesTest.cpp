#include "viewer/Series.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ScriptedViewer.hpp"
#include "support/ViewerAt.hpp"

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
    const auto asked = test::viewerAt(viewer.port());
    for (const auto& c : cases) {
        viewer.answer(c.reply);
        EXPECT_EQ(asked->shows(uid), c.shown) << c.name;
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
    const auto asked = test::viewerAt(viewer.port());
    for (const auto& c : cases) {
        viewer.answer(c.reply);
        EXPECT_EQ(asked->holds("1.2.3"), c.indexed) << c.name;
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

TEST(ShownFolder, IsTheIncomingFolderBesideTheFrontImagesDatabase) {
    const auto front = [](const std::string& path) {
        return replyWith(member("error", "0") +
                         member("currentDCMPath", "<string>" + path + "</string>"));
    };
    const struct {
        std::string name;
        std::string reply;
        std::optional<std::filesystem::path> folder;
    } cases[] = {
        {"an image of the database", front("/Users/u/Horos Data/DATABASE.noindex/10000/1.dcm"),
         "/Users/u/Horos Data/INCOMING.noindex"},
        {"the first database marker counts", front("/a/DATABASE.noindex/b/DATABASE.noindex/1.dcm"),
         "/a/INCOMING.noindex"},
        {"no database in the path", front("/Users/u/Desktop/1.dcm"), std::nullopt},
        {"the marker without its closing separator", front("/a/DATABASE.noindex"), std::nullopt},
        {"no path member", replyWith(member("error", "0")), std::nullopt},
        {"reply error",
         replyWith(member("error", "1") +
                   member("currentDCMPath", "<string>/a/DATABASE.noindex/1.dcm</string>")),
         std::nullopt},
    };
    test::ScriptedViewer viewer;
    const auto asked = test::viewerAt(viewer.port());
    for (const auto& c : cases) {
        viewer.answer(c.reply);
        EXPECT_EQ(asked->shownFolder(), c.folder) << c.name;
    }
    EXPECT_NE(viewer.requests().back().body.find("<methodName>PathToFrontDCM</methodName>"),
              std::string::npos);
}

TEST(SeriesQueries, ReadAnUnreachableViewerAsNo) {
    int port = 0;
    {
        test::ScriptedViewer gone;
        port = gone.port();
    }
    const auto viewer = test::viewerAt(port);
    EXPECT_FALSE(viewer->shows("1.2.3"));
    EXPECT_FALSE(viewer->holds("1.2.3"));
    EXPECT_EQ(viewer->shownFolder(), std::nullopt);
    viewer->open("1.2.3");  // its failure ignored
}

// A viewer for the display confirmation, which asks only about the series: any other question
// fails the test.
class SeriesViewer : public Viewer {
  public:
    bool ownsFolder(const std::filesystem::path&) const override { return unasked("ownsFolder"); }
    std::filesystem::path chooserStart(const std::filesystem::path&) const override {
        unasked("chooserStart");
        return {};
    }
    ViewerStart ensureRunning(const std::filesystem::path&) const override {
        unasked("ensureRunning");
        return {};
    }
    std::optional<int> listenAt(std::string_view) override {
        unasked("listenAt");
        return std::nullopt;
    }
    std::optional<std::filesystem::path> shownFolder() const override {
        unasked("shownFolder");
        return std::nullopt;
    }
    std::optional<std::string> brokenRule() const override {
        unasked("brokenRule");
        return std::nullopt;
    }

  private:
    static bool unasked(const char* question) {
        ADD_FAILURE() << "the display confirmation asked " << question;
        return false;
    }
};

// A viewer whose `shows`, `holds` and `open` are the given functions; it calls no port.
class FakeViewer : public SeriesViewer {
  public:
    FakeViewer(std::function<bool()> shows, std::function<bool()> holds, std::function<void()> open)
        : shows_(std::move(shows)), holds_(std::move(holds)), open_(std::move(open)) {}
    bool shows(std::string_view) const override { return shows_(); }
    bool holds(std::string_view) const override { return holds_(); }
    void open(std::string_view) const override { open_(); }

  private:
    std::function<bool()> shows_, holds_;
    std::function<void()> open_;
};

// A clock that reads `time` and whose wait runs `onWait` (given the poll).
class FakeClock : public DisplayClock {
  public:
    FakeClock(Seconds& time, std::function<void(Seconds)> onWait)
        : time_(time), onWait_(std::move(onWait)) {}
    Seconds now() const override { return time_; }
    void wait(Seconds poll) override { onWait_(poll); }

  private:
    Seconds& time_;
    std::function<void(Seconds)> onWait_;
};

// Scripted checks: each answers from its list in turn and keeps answering the last entry. The
// trace records every call: c(ancelled) i(ndexed) s(hown) o(pen) w(ait). The stop is asked for
// as the run's events ask for it: the `cancelled` list answers once before the confirmation
// starts and once at the first wait of each pause, and its "c" is written where the confirmation
// looks at the stop token, before its next look at the viewer or as it returns.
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

// Each wait takes a `poll` of a fake clock and the checks none; the pause is a second, so with a
// poll of a second the budget allows exactly `attempts` rounds.
std::pair<bool, std::string> runScript(const Script& script, int attempts,
                                       Seconds poll = Seconds(1)) {
    std::string trace;
    std::size_t c = 0, i = 0, s = 0;
    Seconds time{0};
    std::stop_source stop;
    bool checked = false;  // a "c" not yet written
    bool pausing = false;  // the waits so far follow the last look at the viewer
    const auto check = [&] {
        checked = true;
        if (next(script.cancelled, c)) stop.request_stop();
    };
    const auto look = [&](char letter) {
        if (checked) trace += 'c';
        checked = pausing = false;
        trace += letter;
    };
    const FakeViewer viewer(
        [&] {
            look('s');
            return next(script.shown, s);
        },
        [&] {
            look('i');
            return next(script.indexed, i);
        },
        [&] { look('o'); });
    FakeClock clock(time, [&](Seconds waited) {
        if (!pausing) check();
        pausing = true;
        trace += 'w';
        time += waited;
    });
    check();
    const bool result = openSeriesOnce(viewer, "1.2.3", DisplayBudget(attempts, Seconds(1), poll),
                                       clock, stop.get_token());
    if (checked) trace += 'c';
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

TEST(OpenSeriesOnce, PausesLongerEachRoundAndQuicklyAgainAfterOpening) {
    // Polls of 0.25 s: pauses of 1, 2 and then 4 polls, from 1 again after the open, for as
    // long as 4 rounds with a second's pause take.
    const auto [result, trace] =
        runScript({{false}, {false, false, true}, {false}}, 4, Seconds(0.25));
    EXPECT_FALSE(result);
    EXPECT_EQ(trace,
              "ciw"
              "ciww"
              "cisow"
              "csww"
              "cswwww"
              "cswwww"
              "cs");
}

// Records what it is asked, and of which series; it holds the series and shows it from the second
// look on.
class RecordingViewer : public SeriesViewer {
  public:
    explicit RecordingViewer(std::vector<std::string>& calls) : calls_(calls) {}
    bool shows(std::string_view uid) const override {
        calls_.push_back("shows " + std::string(uid));
        return ++looks_ > 1;
    }
    bool holds(std::string_view uid) const override {
        calls_.push_back("holds " + std::string(uid));
        return true;
    }
    void open(std::string_view uid) const override { calls_.push_back("open " + std::string(uid)); }

  private:
    std::vector<std::string>& calls_;
    mutable int looks_ = 0;
};

TEST(OpenSeriesOnce, AsksAboutItsSeriesAndTellsJustBeforeTheOneOpen) {
    std::vector<std::string> calls;
    const RecordingViewer viewer(calls);
    Seconds time{0};
    FakeClock clock(time, [&](Seconds poll) { time += poll; });
    EXPECT_TRUE(openSeriesOnce(viewer, "1.2.9", DisplayBudget(3, Seconds(1)), clock,
                               std::stop_source().get_token(), [&] { calls.push_back("told"); }));
    EXPECT_EQ(calls, (std::vector<std::string>{"holds 1.2.9", "shows 1.2.9", "told", "open 1.2.9",
                                               "shows 1.2.9"}));
    EXPECT_EQ(time, Seconds(1));  // one pause, on the fake clock
}

// A viewer on a fake clock: its n-th call takes `call(n)`; it holds the series from `indexedAt`
// on and, once opened, shows it `showsAfterOpening` after the open call (never when absent).
struct TimedViewer {
    std::function<Seconds(int)> call;
    std::optional<Seconds> indexedAt;
    std::optional<Seconds> showsAfterOpening;
};

struct Waited {
    bool shown;
    Seconds total;
    int queries;                  // "findObject" and "GetDisplayed2DViewerSeries"
    std::optional<Seconds> late;  // from the series showing to the confirmation seeing it
};

// The display confirmation with the product's timings against `viewer`, with no real waiting.
Waited confirmOnFakeClock(const TimedViewer& viewer) {
    const Timing timing;
    Seconds clock{0};
    int calls = 0, queries = 0;
    std::optional<Seconds> showsAt;
    const auto ask = [&] { clock += viewer.call(calls++); };
    const FakeViewer timed(
        [&] {
            ask();
            ++queries;
            return showsAt && clock >= *showsAt;
        },
        [&] {
            ask();
            ++queries;
            return viewer.indexedAt && clock >= *viewer.indexedAt;
        },
        [&] {
            ask();
            if (viewer.showsAfterOpening) showsAt = clock + *viewer.showsAfterOpening;
        });
    FakeClock fake(clock, [&](Seconds poll) { clock += poll; });
    const bool shown = openSeriesOnce(
        timed, "1.2.3",
        DisplayBudget(timing.displayAttempts, timing.displayPause, timing.displayPoll), fake,
        std::stop_source().get_token());
    std::optional<Seconds> late;
    if (shown && showsAt) late = clock - *showsAt;
    return {shown, clock, queries, late};
}

// The defined loop's time (90 rounds, a 0.35 s pause after each, then one last look) with a
// viewer whose n-th call takes call(n), when that loop makes `calls` calls.
double definedLoop(const std::function<Seconds(int)>& call, int calls) {
    double total = 90 * 0.35;
    for (int n = 0; n < calls; ++n) total += call(n).count();
    return total;
}

// The looks the defined loop takes within `seconds` when each takes `call`, and five more: the
// look before opening and two rounds more at each of the two fast starts.
int mostLooks(double seconds, double call) {
    return static_cast<int>(seconds / (0.35 + call)) + 1 + 5;
}

TEST(DisplayBudget, AsksAboutAsOftenAndAsLongAsTheDefinedLoopAndSeesTheSeriesSoon) {
    const auto constant = [](double seconds) { return [=](int) { return Seconds(seconds); }; };
    const auto varying = [](int n) { return Seconds(n % 2 == 0 ? 1.0 : 1.5); };
    const std::optional<Seconds> never;
    const Seconds atOnce{0};
    // The defined loop asks 91 times when the series is never indexed (a look each round, the
    // last look) and 92 when it is indexed at once but never shown (also the look before
    // opening). Pauses of 0.05, 0.1 and 0.2 s before the first 0.35 s one take two rounds more
    // at a fast start; next to calls of a second or more they leave no room for another round.
    // The paced loop ends up to one pause before the defined loop's rounds would, its last look
    // included, and sees a series at most a pause and a look after it shows.
    const struct {
        std::string name;
        TimedViewer viewer;
        bool shown;
        double atLeast;
        double atMost;
        int mostQueries;
        double lateAtMost;
    } cases[] = {
        {"answers at once, never indexes the series",
         {constant(0), never, never},
         false,
         90 * 0.35 - 0.35,
         definedLoop(constant(0), 91),
         91 + 2,
         0},
        {"indexes at once, never shows the series",
         {constant(0), atOnce, never},
         false,
         90 * 0.35 - 0.35,
         definedLoop(constant(0), 93),
         92 + 2,
         0},
        // Every query runs into its 2 s time-out and the grace.
        {"never answers",
         {constant(2.2), never, never},
         false,
         90 * (0.35 + 2.2) - 0.35,
         definedLoop(constant(2.2), 91),
         91,
         0},
        // A viewer busy importing.
        {"answers every query in 1 s",
         {constant(1), atOnce, never},
         false,
         90 * (0.35 + 1) - 0.35,
         definedLoop(constant(1), 93),
         92,
         0},
        {"answers every query in 1.5 s",
         {constant(1.5), atOnce, never},
         false,
         90 * (0.35 + 1.5) - 0.35,
         definedLoop(constant(1.5), 93),
         92,
         0},
        {"answers in 1 to 1.5 s",
         {varying, atOnce, never},
         false,
         90 * (0.35 + 1.25) - 0.35,
         definedLoop(varying, 93),
         92,
         0},
        {"indexes at once, shows the series as it is opened",
         {constant(0), atOnce, atOnce},
         true,
         0.05,
         0.05,
         mostLooks(0.05, 0),
         0.05},
        {"indexes at once, shows the series a second after it was opened",
         {constant(0), atOnce, Seconds(1)},
         true,
         1.0,
         1.35,
         mostLooks(1.35, 0),
         0.35},
        // The pace starts over at the open: the series is seen at the second look after it.
        {"indexes after 10 s, shows the series 0.1 s after it was opened",
         {constant(0), Seconds(10), Seconds(0.1)},
         true,
         10.1,
         10.5,
         mostLooks(10.5, 0),
         0.05},
        {"indexes after 5 s, shows the series 3 s after it was opened",
         {constant(0), Seconds(5), Seconds(3)},
         true,
         8.0,
         8.7,
         mostLooks(8.7, 0),
         0.35},
        {"answers every query in 0.5 s, indexes after 20 s, shows the series 4 s after",
         {constant(0.5), Seconds(20), Seconds(4)},
         true,
         24.0,
         20 + 0.85 + 1 + 4 + 0.85,
         mostLooks(20 + 0.85 + 1 + 4 + 0.85, 0.5),
         0.35 + 0.5},
    };
    for (const auto& c : cases) {
        const Waited waited = confirmOnFakeClock(c.viewer);
        EXPECT_EQ(waited.shown, c.shown) << c.name;
        EXPECT_GE(waited.total.count(), c.atLeast - 1e-9) << c.name;
        EXPECT_LE(waited.total.count(), c.atMost + 1e-9) << c.name;
        EXPECT_LE(waited.queries, c.mostQueries) << c.name;
        if (c.shown) {
            ASSERT_TRUE(waited.late) << c.name;
            EXPECT_LE(waited.late->count(), c.lateAtMost + 1e-9) << c.name;
        }
    }
}

TEST(DisplayBudget, PausesFromOnePollDoublingToThePause) {
    const struct {
        std::string name;
        Seconds pause;
        Seconds poll;
        std::vector<int> polls;  // after each round; 0 marks the pace started over
    } cases[] = {
        {"the product's pace", Seconds(0.35), Seconds(0.05), {1, 2, 4, 7, 7, 0, 1, 2, 4, 7}},
        {"a pause that is not a whole number of polls", Seconds(1), Seconds(0.3), {1, 2, 3, 3}},
        {"no poll given: each pause is one wait", Seconds(0.35), Seconds(0.35), {1, 1, 0, 1}},
        {"a poll longer than the pause", Seconds(0.35), Seconds(1), {1, 1, 1}},
        {"a poll of no length", Seconds(0.35), Seconds(0), {1, 1, 1}},
    };
    for (const auto& c : cases) {
        DisplayBudget budget(90, c.pause, c.poll);
        std::vector<int> polls;
        for (const int expected : c.polls) {
            if (expected == 0) {
                budget.restartPace();
                polls.push_back(0);
            } else {
                polls.push_back(budget.record(Seconds(0)));
            }
        }
        EXPECT_EQ(polls, c.polls) << c.name;
    }
}

TEST(DisplayBudget, TakesTheMeanOfTheRoundsSeenSoFar) {
    DisplayBudget budget(4, Seconds(0.5));
    EXPECT_DOUBLE_EQ(budget.limit().count(), 2.0);
    EXPECT_TRUE(budget.allowsRound(Seconds(0)));
    budget.record(Seconds(1));
    budget.record(Seconds(0));
    EXPECT_DOUBLE_EQ(budget.limit().count(), 4.0);  // 4 x (0.5 + 0.5)
    // The next round is expected to take the mean calls, 0.5 s, and its 0.5 s pause: started at
    // 3 s it ends within the limit; a little later, past it.
    EXPECT_TRUE(budget.allowsRound(Seconds(3.0)));
    EXPECT_FALSE(budget.allowsRound(Seconds(3.1)));
    EXPECT_FALSE(DisplayBudget(0, Seconds(1)).allowsRound(Seconds(0)));
    EXPECT_FALSE(DisplayBudget(-3, Seconds(1)).allowsRound(Seconds(0)));
}

TEST(DisplayBudget, ExpectsTheNextRoundsOwnPause) {
    // 10 x 0.35 s with calls of no length; after the first round the pause is two polls, 0.1 s.
    DisplayBudget budget(10, Seconds(0.35), Seconds(0.05));
    EXPECT_EQ(budget.record(Seconds(0)), 1);
    EXPECT_TRUE(budget.allowsRound(Seconds(3.4)));
    EXPECT_FALSE(budget.allowsRound(Seconds(3.41)));
    budget.restartPace();
    EXPECT_TRUE(budget.allowsRound(Seconds(3.45)));
}

}  // namespace
}  // namespace pralo
