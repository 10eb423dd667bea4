/*
 * Pins down which port texts OsirixViewer::listenAt takes and what a refused text leaves behind.
 * The first test is a table run against a fresh viewer per row, while the second lets a
 * ScriptedViewer stand at the other end and counts the calls that reach it.
 */
#include "viewer/OsirixViewer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ScriptedViewer.hpp"

namespace pralo {
namespace {

// A plus sign and leading zeros are accepted, since the value counts and not its spelling, but
// blanks, hex, fractions and overlong numbers are refused.
TEST(ViewerPort, TakesOnlyADecimalPortFrom1024To65535) {
    const struct {
        std::string text;
        std::optional<int> port;
    } cases[] = {
        {"8080", 8080},
        {"1024", 1024},
        {"65535", 65535},
        {"+8080", 8080},
        {"08080", 8080},
        {"1023", std::nullopt},
        {"65536", std::nullopt},
        {"0", std::nullopt},
        {"-8080", std::nullopt},
        {"-0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 8080", std::nullopt},
        {"8080 ", std::nullopt},
        {"80a0", std::nullopt},
        {"0x1f90", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"8080.0", std::nullopt},
    };
    for (const auto& c : cases) {
        OsirixViewer viewer;
        EXPECT_EQ(viewer.listenAt(c.text), c.port) << '"' << c.text << '"';
    }
}

// The port is taken only once it passed: a refused one leaves the calls where they went.
TEST(ViewerPort, ARefusedPortLeavesTheViewerWhereItListened) {
    test::ScriptedViewer scripted;
    scripted.answer(
        test::replyWith(test::member("error", "0") + test::member("seriesDICOMUID", "1.2.3")));
    OsirixViewer viewer;
    EXPECT_FALSE(viewer.shows("1.2.3")) << "no port taken yet";
    ASSERT_EQ(viewer.listenAt(std::to_string(scripted.port())), scripted.port());
    for (const char* refused : {"80", "65536", " 8080", ""}) {
        EXPECT_EQ(viewer.listenAt(refused), std::nullopt) << '"' << refused << '"';
        EXPECT_TRUE(viewer.shows("1.2.3")) << '"' << refused << '"';
    }
    // One call per refused text: the question asked before a port was taken reached nobody.
    EXPECT_EQ(scripted.requests().size(), 4u);
}

}  // namespace
}  // namespace pralo
