/*
 * Checks what Transport returns, throws and puts on the wire, using real servers on the loopback
 * address. A test usually starts a ServedExams, passes its manifest to a Transport and then reads
 * the requests the server recorded, which shows what was sent as well as what was not. Failures
 * are told apart by the detail of ConnectorError: "http-" with the status when an answer came, or
 * "request-network-" or "download-network-" with curl's number when the exchange itself failed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "NetSupport.hpp"
#include "net/CurlSession.hpp"
#include "net/Transport.hpp"
#include "platform/ThreadChecker.hpp"
#include "rules/ConnectorError.hpp"
#include "support/TempDir.hpp"

namespace pralo {
namespace {

using test::ServedExams;
using tools::Fault;

// One server behaviour and the outcome expected from it. timeout is passed to the request itself,
// while grace becomes requestGrace in the transport's timing.
struct RequestCase {
    const char* name;
    Fault fault;
    std::string code;  // empty: the answer is returned
    std::string detail;
    double timeout = 5;  // the request's own limit, seconds
    double grace = 1;
};

std::vector<RequestCase> requestCases() {
    Fault redirect;
    // The token differs from the one addExam uses by default, so a followed redirect would show up
    // in the recorded paths.
    redirect.redirectTo = "/api/osirix-connector/" + test::tokenOf('R') + "/manifest";
    Fault silent;
    // Silent for 5 seconds against a limit of 0.3, with a grace of 5: curl's own time-out, number
    // 28, comes well before the caller would give up.
    silent.delay = Seconds(5);
    Fault trickle;  // keeps the connection busy, so only the caller's own wait can end it
    // One byte every 0.05 seconds makes 1000 bytes of padding last about 50 seconds. The row
    // allows 2 seconds plus 0.5 of grace and expects number 0, which in curl means no error of its
    // own.
    trickle.drip = Seconds(0.05);
    trickle.dripPiece = 1;
    trickle.padding = 1000;
    Fault oversized;
    // One byte of padding over the limit is enough. The row's 60 second timeout leaves room for
    // the size check, curl's 63, to end the transfer rather than the clock.
    oversized.padding = maxResponseBody + 1;
    Fault cut;
    cut.closeAfter = 5;
    Fault endless;  // judged by its status before any of its body is kept
    endless.status = 404;
    // The body never ends, so "http-404" in the result shows the status was used; reading on would
    // end in a size or time failure instead.
    endless.endless = true;
    return {
        {"ok200", {}, "", ""},
        {"ok201", Fault{.status = 201}, "", ""},
        {"status204", Fault{.status = 204}, "download", "http-204"},
        {"redirect302", redirect, "download", "http-302"},
        {"status401", Fault{.status = 401}, "expired", "http-401"},
        {"status403", Fault{.status = 403}, "expired", "http-403"},
        {"status500", Fault{.status = 500}, "download", "http-500"},
        {"silenceBeyondTimeout", silent, "download", "request-network-28", 0.3, 5},
        {"callerGivesUp", trickle, "download", "request-network-0", 2, 0.5},
        {"oversizedAnswer", oversized, "download", "request-network-63", 60},
        {"closedMidBody", cut, "download", "request-network-18"},
        {"endlessErrorPage", endless, "download", "http-404"},
    };
}

// GoogleTest finds this by argument lookup, so it must stay in the namespace of RequestCase.
// Failures then show the row's name instead of its raw bytes.
void PrintTo(const RequestCase& row, std::ostream* out) {
    *out << row.name;
}

class RequestOutcome : public ::testing::TestWithParam<std::tuple<bool, RequestCase>> {};

TEST_P(RequestOutcome, matchesTheAnswer) {
    const auto& [tls, row] = GetParam();
    ServedExams served(tls);
    const std::string token = served.addExam();
    served.server.setTokenFault(token, row.fault);
    Timing timing = test::netTiming();
    timing.requestGrace = Seconds(row.grace);
    Transport transport(timing, served.authority());

    // The limit checked below adds 3 seconds of slack for a busy machine. For callerGivesUp that
    // is 2 + 0.5 + 3 = 5.5 seconds, far less than the whole trickle takes.
    const auto start = std::chrono::steady_clock::now();
    if (row.code.empty()) {
        const Response response =
            transport.request(served.manifest(token), "manifest", {}, Seconds(row.timeout));
        EXPECT_EQ(response.status, row.fault.status.value_or(200));
        if (response.status == 200)
            EXPECT_EQ(response.body, R"({"version":1,"instances":[]})");
        else
            EXPECT_FALSE(response.body.empty());
        return;
    }
    try {
        transport.request(served.manifest(token), "manifest", {}, Seconds(row.timeout));
        FAIL() << "the request was accepted";
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.code, row.code);
        EXPECT_EQ(e.detail, row.detail);
    }
    // A time-out ends the call near its own limit, never after the caller's.
    EXPECT_LT(std::chrono::steady_clock::now() - start, Seconds(row.timeout + row.grace + 3));
    for (const auto& request : served.server.requests())
        EXPECT_EQ(request.path.find(test::tokenOf('R')), std::string::npos)
            << "a redirect was followed";
}

INSTANTIATE_TEST_SUITE_P(OverHttpAndHttps, RequestOutcome,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(requestCases())),
                         [](const auto& info) {
                             // Each row runs twice and test names must be unique, so the scheme
                             // goes in front, as in http_ok200 and https_ok200. Row names may hold
                             // nothing but letters, digits and underscores.
                             return std::string(std::get<0>(info.param) ? "https_" : "http_") +
                                    std::get<1>(info.param).name;
                         });

TEST(Request, postCarriesJsonAndOriginWhileGetCarriesNeither) {
    ServedExams served;
    const std::string token = served.addExam();
    Transport transport(test::netTiming());
    const ApprovedManifest manifest = served.manifest(token);

    // The method follows from the arguments: without a body the request is a GET, with one it is a
    // POST.
    transport.request(manifest, "manifest");
    transport.request(manifest, "progress",
                      std::string(R"({"delivered":[],"error":"","displayConfirmed":false})"));

    const auto requests = served.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_FALSE(requests[0].header("Origin"));
    EXPECT_FALSE(requests[0].header("Content-Type"));
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/api/osirix-connector/" + token + "/progress");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].header("Origin"),
              "http://127.0.0.1:" + std::to_string(served.server.port()));
}

TEST(Request, cookiesSetByTheServerAreNotSentBack) {
    ServedExams served;
    const std::string token = served.addExam();
    Transport transport(test::netTiming());

    const Response first = transport.request(served.manifest(token), "manifest");
    // Without this check the test would pass against a server that sets no cookie at all.
    ASSERT_TRUE(net::headerValue(first.headers, "set-cookie"))
        << "the server should have set a cookie";
    transport.request(served.manifest(token), "manifest");
    // All three requests share one transport, so a cookie kept from the first would go out with
    // the second or with this download.
    EXPECT_THROW(transport.download(served.manifest(token), "files/0123456789abcdef0123",
                                    served.root / "absent.part", test::bytesProof()),
                 ConnectorError);  // no such instance, but the request went out
    ASSERT_EQ(served.server.requests().size(), 3u);

    for (const auto& request : served.server.requests()) EXPECT_FALSE(request.header("Cookie"));
}

TEST(Request, failuresWithoutAnHttpAnswerCarryCurlsNumber) {
    // Nothing listens any more: connection refused.
    std::optional<ApprovedManifest> gone;
    {
        ServedExams served;
        // The manifest is a copy that outlives the server. Leaving the block closes the port, so
        // connecting fails with curl's number 7.
        gone = served.manifest(served.addExam());
    }
    Transport transport(test::netTiming());
    try {
        transport.request(*gone, "manifest");
        FAIL();
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.code, "download");
        EXPECT_EQ(e.detail, "request-network-7");
    }

    // An answer that is not HTTP at all.
    test::RawServer raw("SSH-2.0-not-http\r\n");
    ApprovedManifest notHttp{"http",
                             "127.0.0.1",
                             raw.port(),
                             "/api/osirix-connector/" + test::tokenOf('A') + "/manifest",
                             {}};
    try {
        transport.request(notHttp, "manifest");
        FAIL();
    } catch (const ConnectorError& e) {
        EXPECT_EQ(e.code, "download");
        // The exact number is left open. Zero is ruled out below because it would mean curl had
        // reported no error.
        EXPECT_TRUE(e.detail.starts_with("request-network-")) << e.detail;
        EXPECT_NE(e.detail, "request-network-0");
    }
}

TEST(Request, tlsIsVerifiedAlways) {
    ServedExams selfSigned(true, true);
    const std::string token = selfSigned.addExam();
    Transport transport(test::netTiming());
    try {
        transport.request(selfSigned.manifest(token), "manifest");
        FAIL() << "a self-signed server was trusted";
    } catch (const ConnectorError& e) {
        // Curl's number for a certificate it could not verify. The handshake fails before any HTTP
        // is sent, so the server has no request on record.
        EXPECT_EQ(e.detail, "request-network-60");
    }
    EXPECT_TRUE(selfSigned.server.requests().empty());

    // Another CA than the server's: refused just the same.
    ServedExams other(true);
    // This transport does have an authority, but one made for another server, while the manifest
    // still points at the self-signed one.
    Transport trustingAnother(test::netTiming(), other.authority());
    EXPECT_THROW(trustingAnother.request(selfSigned.manifest(token), "manifest"), ConnectorError);
}

// Whatever the parts of a hand-made target say, curl must reach the approved host and port and
// the intended path, or nothing is sent at all.
TEST(Request, targetsThatWouldLeaveTheApprovedOriginAreRefused) {
    ServedExams served;
    const std::string token = served.addExam();
    Transport transport(test::netTiming());
    const ApprovedManifest good = served.manifest(token);

    struct Twist {
        const char* name;
        ApprovedManifest manifest;
        std::string resource;
    };
    ApprovedManifest userInHost = good;
    // In a URL the text before the @ is read as user information, so curl would connect to the
    // part after it and not to the host as written.
    userInHost.host = "example.invalid@127.0.0.1";
    ApprovedManifest portInHost = good;
    portInHost.host = "127.0.0.1:1";
    // With the port field left in place the URL would hold two ports; clearing it leaves the one
    // hidden in the host.
    portInHost.port.reset();
    ApprovedManifest schemeChanged = good;
    schemeChanged.scheme = "ftp";
    // The first three rows change the manifest and ask for a normal resource; the last three keep
    // the good manifest and bend the path.
    const std::vector<Twist> twists = {
        {"user part", userInHost, "manifest"},
        {"port smuggled in the host", portInHost, "manifest"},
        {"another scheme", schemeChanged, "manifest"},
        {"query", good, "manifest?x=1"},
        {"fragment", good, "manifest#x"},
        {"dot segments", good, "../../../../etc/passwd"},
    };
    for (const auto& twist : twists) {
        SCOPED_TRACE(twist.name);
        try {
            transport.request(twist.manifest, twist.resource);
            FAIL();
        } catch (const ConnectorError& e) {
            // Curl's number for a malformed URL, expected for every row, so a refusal can be told
            // from a connection that was tried and failed.
            EXPECT_EQ(e.detail, "request-network-3");
        }
        try {
            transport.download(twist.manifest, twist.resource, served.root / "x.part",
                               test::bytesProof());
            FAIL();
        } catch (const ConnectorError& e) {
            EXPECT_EQ(e.detail, "download-network-3");
        }
    }
    // The server is running and the loopback rows could have reached it, so an empty list shows
    // the refusal came before sending.
    EXPECT_TRUE(served.server.requests().empty());
}

// An exchange blocks its caller: debug builds stop one made on the connector's main thread;
// release builds let it go (here to a closed port) rather than check.
TEST(Request, neitherOperationRunsOnTheRegisteredMainThread) {
    std::optional<ApprovedManifest> gone;
    {
        ServedExams served;
        gone = served.manifest(served.addExam());
    }
    Transport transport(test::netTiming());
    test::TempDir folder;
    const std::function<void()> operations[] = {
        [&] { transport.request(*gone, "manifest"); },
        [&] {
            transport.download(*gone, "files/0123456789abcdef0123", folder / "x.part",
                               test::bytesProof());
        },
    };
    for (const auto& operation : operations) {
#ifdef NDEBUG
        // Registered anew for each operation and undone at the end of the pass. The error expected
        // here comes from the closed port, not from the thread rule.
        MainThreadRegistration main;
        EXPECT_THROW(operation(), ConnectorError);
#else
        // This style starts the test program afresh for the child instead of just forking, which
        // matters once a process has had other threads. The registration sits inside the
        // statement, so it takes effect in the child and not in this process.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(
            {
                MainThreadRegistration main;
                operation();
            },
            "thread rule broken: a network exchange on the main thread");
#endif
    }
}

}  // namespace
}  // namespace pralo
