#include "viewer/Series.hpp"

#include <gtest/gtest.h>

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

std::pair<bool, std::string> runScript(const Script& script, int attempts) {
    std::string trace;
    std::size_t c = 0, i = 0, s = 0;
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
        [&] { trace += 'w'; }, attempts);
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

}  // namespace
}  // namespace pralo
