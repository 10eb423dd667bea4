/*
 * Sends progress reports through a real Transport to an in-process demo server and checks what
 * arrives and how often sending is tried. A test sets a fault for its token first, calls
 * sendReport, then reads two views of the same server: requests() holds the attempts, reports()
 * the bodies it accepted. sendReport returns nothing the tests use and a failed report must not
 * throw, so the outcome shows only on the server's side.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "NetSupport.hpp"
#include "net/ProgressReport.hpp"

namespace pralo {
namespace {

using test::ServedExams;
using tools::Fault;

// Members are built in the order written: addExam needs the server, and the transport needs the
// timing. sendReport takes the timing as an argument of its own, so a test can still change a
// report limit after the transport exists.
class Report : public ::testing::Test {
  protected:
    ServedExams served;
    std::string token = served.addExam();
    Timing timing = test::netTiming();
    Transport transport{timing};

    // Counts attempts, refused ones included, so it can exceed the number of accepted reports.
    std::size_t posts() const {
        std::size_t count = 0;
        for (const auto& request : served.server.requests()) count += request.method == "POST";
        return count;
    }
};

TEST_F(Report, isOneCompactJsonPostBesideTheManifest) {
    sendReport(transport, served.manifest(token), {"0123456789abcdef0123"}, "download", true,
               timing);
    const auto reports = served.server.reports(token);
    ASSERT_EQ(reports.size(), 1u);
    // Parsing ignores layout, so compactness is checked on the raw text. No value sent here holds
    // a space or a line break, so one found would be formatting.
    EXPECT_EQ(reports[0].find(' '), std::string::npos);
    EXPECT_EQ(reports[0].find('\n'), std::string::npos);
    EXPECT_EQ(
        nlohmann::json::parse(reports[0]),
        nlohmann::json::parse(
            R"({"delivered":["0123456789abcdef0123"],"error":"download","displayConfirmed":true})"));
    const auto requests = served.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The report goes to the manifest's path with its last segment, "manifest", replaced by
    // "progress".
    EXPECT_EQ(requests[0].path, "/api/osirix-connector/" + token + "/progress");
}

TEST_F(Report, anEmptyReportStillSaysEverything) {
    sendReport(transport, served.manifest(token), {}, "", false, timing);
    const auto reports = served.server.reports(token);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(reports[0]),
              nlohmann::json::parse(R"({"delivered":[],"error":"","displayConfirmed":false})"));
}

TEST_F(Report, failedAttemptsAreRetriedTwiceWithPauses) {
    Fault flaky;
    flaky.status = 500;
    // Attempts one and two get a 500 and the third is accepted: three posts, two pauses, one
    // report.
    flaky.failFirst = 2;
    served.server.setTokenFault(token, flaky);
    const auto start = std::chrono::steady_clock::now();
    sendReport(transport, served.manifest(token), {"0123456789abcdef0123"}, "", false, timing);
    EXPECT_GE(std::chrono::steady_clock::now() - start, timing.reportPause * 2);
    EXPECT_EQ(posts(), 3u);
    EXPECT_EQ(served.server.reports(token).size(), 1u);
}

TEST_F(Report, threeFailuresDropTheReport) {
    Fault redirect;
    redirect.redirectTo = "/elsewhere";
    // None of these answers ends the retrying early: 204 is a failure here although HTTP counts it
    // as success, and 401 is tried again like the rest.
    for (const Fault& fault : {[] {
                                   Fault f;
                                   f.status = 204;
                                   return f;
                               }(),
                               [] {
                                   Fault f;
                                   f.status = 401;
                                   return f;
                               }(),
                               redirect}) {
        served.server.setTokenFault(token, fault);
        // The request log grows over the whole loop, so each fault is measured by the difference.
        const std::size_t before = posts();
        sendReport(transport, served.manifest(token), {}, "", false, timing);
        EXPECT_EQ(posts() - before, 3u);
    }
    EXPECT_TRUE(served.server.reports(token).empty());
    for (const auto& request : served.server.requests()) EXPECT_NE(request.path, "/elsewhere");
}

TEST_F(Report, aSilentServerCostsThreeBoundedAttempts) {
    Fault silent;
    // Each attempt may last 1 s, so three of them and two pauses fit below 8 s, while waiting for
    // even one answer would take 10 s.
    silent.delay = Seconds(10);
    served.server.setTokenFault(token, silent);
    timing.reportTimeout = Seconds(1);
    const auto start = std::chrono::steady_clock::now();
    sendReport(transport, served.manifest(token), {}, "", false, timing);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Seconds(8));
    EXPECT_EQ(posts(), 3u);
}

TEST_F(Report, answer201CountsAsDelivered) {
    Fault created;
    created.status = 201;
    served.server.setTokenFault(token, created);
    sendReport(transport, served.manifest(token), {}, "", false, timing);
    EXPECT_EQ(posts(), 1u);
}

TEST(ReportLog, acceptedReportsAreWrittenAsJsonLines) {
    test::TempDir root;
    const std::string token = test::tokenOf('L');
    std::filesystem::create_directories(root / token);
    tools::DemoServerOptions options;
    options.root = root.path();
    // Port 0 lets the system choose a free port, so the real one is known only after start().
    options.port = 0;
    options.progressLog = root / "progress.jsonl";
    tools::DemoServer server(options);
    server.start();
    const ApprovedManifest manifest{
        "http", "127.0.0.1", server.port(), "/api/osirix-connector/" + token + "/manifest", {}};
    Transport transport(test::netTiming());
    sendReport(transport, manifest, {"0123456789abcdef0123"}, "", false, test::netTiming());
    sendReport(transport, manifest, {}, "", true, test::netTiming());

    std::istringstream lines(test::readFile(root / "progress.jsonl"));
    std::string line;
    std::vector<nlohmann::json> logged;
    while (std::getline(lines, line)) logged.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0]["token"], token);
    EXPECT_EQ(logged[0]["origin"], "http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(logged[0]["report"]["delivered"][0], "0123456789abcdef0123");
    EXPECT_EQ(logged[1]["report"]["displayConfirmed"], true);
}

}  // namespace
}  // namespace pralo
