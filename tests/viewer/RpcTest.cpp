/*
 * Checks the RPC client against a scripted server on a local port: the exact bytes it sends, which
 * replies it takes as success, and how it fails. Most tests set one reply, make a call through
 * `accepted` and compare the verdict; that helper also requires every ConnectorError to have the
 * same code and an empty detail. The hostile replies, with entities, deep nesting or great size,
 * must be refused like any ordinary bad reply. Two tests need no scripted reply: one calls ports
 * where nothing listens, the other a socket that never answers.
 */
#include "viewer/Rpc.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ScriptedViewer.hpp"
#include "rules/ConnectorError.hpp"
#include "support/TempDir.hpp"

namespace pralo {
namespace {

using test::member;
using test::replyWith;

TEST(Escape, ReplacesTheFiveCharactersOnce) {
    // The ampersands that the replacement itself brings in must not be escaped again: "<" gives
    // "&lt;", not "&amp;lt;". An ampersand already in the input is escaped whatever follows it,
    // and characters outside the five, "ã" among them, pass unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"a<b & 'c'", "a&lt;b &amp; &apos;c&apos;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"x > y", "x &gt; y"},
        {"&amp;", "&amp;amp;"},  // not idempotent: the entity reaches the viewer as text
        {"&lt;", "&amp;lt;"},
        {"seriesDICOMUID == '1.2.3'", "seriesDICOMUID == &apos;1.2.3&apos;"},
        {"", ""},
        {"1.2.840.10008 ão", "1.2.840.10008 ão"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(escape(input), expected) << input;
}

// Runs one call and reports whether it was accepted; any failure must be "integration" with an
// empty detail.
bool accepted(const std::string& method, const RpcParams& params, int port,
              Seconds timeout = Seconds(2)) {
    try {
        rpc(method, params, port, timeout);
        return true;
    } catch (const ConnectorError& e) {
        // These checks report into the calling test, so a refusal with the wrong code fails it
        // even where a refusal was expected.
        EXPECT_EQ(e.code, "integration");
        EXPECT_EQ(e.detail, "");
        return false;
    }
}

TEST(Rpc, PostsTheRequestBodyByteForByte) {
    test::ScriptedViewer viewer;
    // Set once and used for all three calls below, since this test looks at the requests and not
    // at the replies.
    viewer.answer(replyWith(member("error", "0")));

    const std::string declaration = "<?xml version=\"1.0\"?><methodCall><methodName>";
    // Guards the expected text itself: 21 bytes of XML declaration, 12 of <methodCall> and 12 of
    // <methodName>, with no line break between them.
    ASSERT_EQ(declaration.size(), 45u);
    const std::string opening = "</methodName><params><param><value><struct>";
    const std::string closing = "</struct></value></param></params></methodCall>";
    // A call without parameters still sends an empty struct, and the apostrophes in a value go out
    // as entities.
    const struct {
        std::string method;
        RpcParams params;
        std::string expected;
    } cases[] = {
        {"DisplaySeries",
         {{"SeriesInstanceUID", "1.2.3"}},
         declaration + "DisplaySeries" + opening +
             "<member><name>SeriesInstanceUID</name><value><string>1.2.3</string></value>"
             "</member>" +
             closing},
        {"GetDisplayed2DViewerSeries",
         {},
         declaration + "GetDisplayed2DViewerSeries" + opening + closing},
        {"findObject",
         {{"request", "seriesDICOMUID == '1.2'"}},
         declaration + "findObject" + opening +
             "<member><name>request</name><value><string>seriesDICOMUID == "
             "&apos;1.2&apos;</string></value></member>" +
             closing},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(accepted(c.method, c.params, viewer.port()));
        const auto request = viewer.requests().back();
        EXPECT_EQ(request.body, c.expected);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/");
        EXPECT_EQ(request.contentType, "text/xml");
    }
}

TEST(Rpc, AcceptsOnlyAReplyWhoseFirstErrorReadsZero) {
    test::TempDir files;
    // An external entity that, if it were ever loaded, would make the reply read "0".
    test::writeFile(files / "zero", "0");
    // If the parser read the file, &z; would become "0" and the reply would be accepted, so a
    // refusal shows that the entity was not loaded.
    const std::string external = "<!DOCTYPE methodResponse [<!ENTITY z SYSTEM \"file://" +
                                 (files / "zero").string() + "\">]>";
    // Builds nine levels of entities, each naming the one below ten times: lol1 is ten times
    // "lol", lol2 a hundred times. Expanded, lol9 would be 10^9 copies of three bytes, about 3 GB,
    // so a parser that expands entities would run out of time or memory here.
    std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        const std::string previous = i == 1 ? "lol" : "lol" + std::to_string(i - 1);
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&" + previous + ";";
        laughs += "\">";
    }
    laughs += "]>";

    // The verdict rests on the text of the first error member, compared exactly: " 0", "0 " and
    // "00" are all refused. The HTTP status does not count, as the case with status 500 shows. A
    // reply that is not one well-formed document is refused even when it contains a zero.
    const struct {
        std::string name;
        std::string body;
        bool accepted;
        int status = 200;
    } cases[] = {
        {"bare zero", replyWith(member("error", "0")), true},
        {"string zero", replyWith(member("error", "<string>0</string>")), true},
        {"int zero", replyWith(member("error", "<int>0</int>")), true},
        {"zero with declaration and comment",
         "<?xml version=\"1.0\"?><!-- v -->" + replyWith(member("error", "0")), true},
        {"zero under an HTTP error status", replyWith(member("error", "0")), true, 500},
        {"first of two error members wins", replyWith(member("error", "0") + member("error", "1")),
         true},
        {"one", replyWith(member("error", "1")), false},
        {"leading blank", replyWith(member("error", " 0")), false},
        {"trailing blank in a string", replyWith(member("error", "<string>0 </string>")), false},
        {"empty value", replyWith(member("error", "")), false},
        {"double zero", replyWith(member("error", "<int>00</int>")), false},
        {"first of two error members refuses",
         replyWith(member("error", "1") + member("error", "0")), false},
        {"no error member", replyWith(member("currentDCMPath", "/x")), false},
        {"fault",
         "<methodResponse><fault><value><struct>" + member("faultCode", "<int>4</int>") +
             member("faultString", "<string>Too many parameters.</string>") +
             "</struct></value></fault></methodResponse>",
         false},
        {"truncated", replyWith(member("error", "0")).substr(0, 90), false},
        {"mismatched tags", "<methodResponse><params></methodResponse>", false},
        {"empty body", "", false},
        {"second root", replyWith(member("error", "0")) + "<methodResponse/>", false},
        {"text after the root", replyWith(member("error", "0")) + "junk", false},
        {"text before the root", "junk" + replyWith(member("error", "0")), false},
        {"external entity", external + replyWith(member("error", "&z;")), false},
        {"internal entity never expanded",
         "<!DOCTYPE methodResponse [<!ENTITY z \"0\">]>" + replyWith(member("error", "&z;")),
         false},
        {"billion laughs", laughs + replyWith(member("error", "&lol9;")), false},
    };
    test::ScriptedViewer viewer;
    for (const auto& c : cases) {
        // Each case sets its own reply and status before its single call, so one server can serve
        // them all.
        viewer.answer(c.body, c.status);
        EXPECT_EQ(accepted("PathToFrontDCM", {}, viewer.port()), c.accepted) << c.name;
    }
}

TEST(Rpc, ReturnsTheReplyForQueries) {
    test::ScriptedViewer viewer;
    viewer.answer(replyWith(member("error", "0") +
                            member("currentDCMPath",
                                   "<string>/Users/r/Horos Data/DATABASE.noindex/10000/1.dcm"
                                   "</string>")));
    const pugi::xml_document reply = rpc("PathToFrontDCM", {}, viewer.port(), Seconds(1.2));
    EXPECT_EQ(firstXPathString(reply, "//member[name='currentDCMPath']/value"),
              "/Users/r/Horos Data/DATABASE.noindex/10000/1.dcm");
    // A path that matches nothing gives nullopt, which callers can tell from a member whose value
    // is empty.
    EXPECT_EQ(firstXPathString(reply, "//member[name='other']/value"), std::nullopt);
}

TEST(Rpc, RefusesRepliesNestedDeeperThanSixtyFourLevels) {
    // The padding's text lies 8 + n levels below the document.
    const auto nested = [](int n) {
        // Each round adds one <array> level around the text, so n is the number of levels added.
        std::string value = "x";
        for (int i = 0; i < n; ++i) value = "<array>" + value + "</array>";
        return replyWith(member("error", "0") + member("padding", value));
    };
    // 8 + 56 = 64 levels are still accepted, 8 + 57 = 65 are not. Parsing directly keeps the
    // network out of this limit.
    EXPECT_TRUE(parseRpcReply(nested(56)));
    EXPECT_FALSE(parseRpcReply(nested(57)));

    // Members nested in names 34000 deep, under 1 MiB: querying it once took over a minute.
    std::string hostile;
    // Each pair of tags takes 14 bytes to open and 16 to close, so 34000 of them make 1,020,000
    // bytes. That stays below the size limit, which the assertion confirms, so the refusal must
    // come from the depth.
    for (int i = 0; i < 34000; ++i) hostile += "<member><name>";
    for (int i = 0; i < 34000; ++i) hostile += "</name></member>";
    hostile = replyWith(member("error", "0") + hostile);
    ASSERT_LT(hostile.size(), std::size_t{1} << 20);
    test::ScriptedViewer viewer;
    viewer.answer(hostile);
    EXPECT_FALSE(accepted("PathToFrontDCM", {}, viewer.port()));
}

TEST(Rpc, RefusesAReplyLargerThanOneMebibyte) {
    test::ScriptedViewer viewer;
    // The error member reads zero in both replies and the padding differs only in length, so size
    // decides: 900,000 characters fit below 1,048,576 bytes, while 2^20 characters plus the tags
    // around them exceed it.
    viewer.answer(replyWith(member("error", "0") + member("padding", std::string(900000, 'x'))));
    EXPECT_TRUE(accepted("PathToFrontDCM", {}, viewer.port()));
    viewer.answer(replyWith(member("error", "0") +
                            member("padding", std::string(std::size_t{1} << 20, 'x'))));
    EXPECT_FALSE(accepted("PathToFrontDCM", {}, viewer.port()));
}

TEST(Rpc, FailsWhenNothingListens) {
    int port = 0;
    {
        // Its destructor runs at the end of this block, so the number kept in `port` outlives the
        // server that held it.
        test::ScriptedViewer gone;  // a port that was free a moment ago
        port = gone.port();
    }
    EXPECT_FALSE(accepted("PathToFrontDCM", {}, port));
    // 0 is no port to connect to and 70000 lies above the highest, 65535; both must end in the
    // same ConnectorError as a refused connection.
    EXPECT_FALSE(accepted("PathToFrontDCM", {}, 0));
    EXPECT_FALSE(accepted("PathToFrontDCM", {}, 70000));
}

TEST(Rpc, GivesUpOnASilentViewerAfterTheTimeoutAndGrace) {
    // Connections are queued by the kernel but never accepted or answered.
    const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in6 address{};
    // The port stays 0, so bind picks a free one, and getsockname then writes it into the same
    // structure in network byte order.
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin6_port);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(accepted("GetDisplayed2DViewerSeries", {}, port, Seconds(0.3)));
    const Seconds elapsed = std::chrono::steady_clock::now() - start;
    // The timeout is 0.3 s, so the lower bound of 0.45 s proves that the caller waits a further
    // grace period before it gives up. The upper bound leaves room for a slow machine and still
    // catches a call that hangs.
    EXPECT_GE(elapsed.count(), 0.45);
    EXPECT_LT(elapsed.count(), 2.0);
    ::close(listener);
}

TEST(Rpc, CallsFromSeveralThreadsAtOnce) {
    test::ScriptedViewer viewer;
    viewer.answer(replyWith(member("error", "0")));
    std::vector<std::thread> threads;
    // Atomic because four threads raise it. The joins below come before the read, so all 4 × 5 =
    // 20 calls have finished by then, and the server outlives the threads that use it.
    std::atomic<int> successes{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (accepted("GetDisplayed2DViewerSeries", {}, viewer.port())) ++successes;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(successes.load(), 20);
}

}  // namespace
}  // namespace pralo
