/*
 * Checks the demo server that the other network tests lean on, both through the connector's own
 * Transport and through a plain HTTP client. An exam is written to disk or added in memory, the
 * server is started on a free port, and the answers are compared with the bytes and tokens the
 * exam was made from. Faults attached to an instance alter the answers, and their parsing from
 * text is tested separately. If an expectation here fails, failures in the download tests may lie
 * in the server and not in the connector.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>

#include "NetSupport.hpp"
#include "make-exam/Exam.hpp"
#include "model/Manifest.hpp"
#include "net/Md5.hpp"
#include "net/Transport.hpp"
#include "rules/ConnectorError.hpp"
#include "support/RequestUrls.hpp"

namespace pralo {
namespace {

// An exam written by make-exam is served as the connector expects it: a manifest that decodes
// and validates, and instances that pass every check with the bytes make-exam wrote.
TEST(DemoServer, servesMakeExamExamsOverHttps) {
    test::TempDir root;
    tools::ExamSpec spec;
    spec.seriesPerStudy = 2;
    spec.instancesPerSeries = 3;
    spec.seed = 11;
    const auto exams = tools::writeExams(root.path(), spec);
    // Fatal, because the next line takes the first element.
    ASSERT_EQ(exams.size(), 1u);
    const tools::Exam& exam = exams[0];

    // The certificate and key go into a folder of their own, outside the root handed to the
    // server.
    test::TempDir certificates;
    const auto files = tools::makeLoopbackCertificates(certificates.path());
    tools::DemoServerOptions options;
    options.root = root.path();
    // Port 0 lets the system choose a free one, so tests can run side by side. The number is read
    // back with server.port() once the server has started.
    options.port = 0;
    options.certificate = files.certificate;
    options.privateKey = files.privateKey;
    tools::DemoServer server(options);
    server.start();
    // The authority that belongs to the loopback certificate is handed to the transport, which
    // otherwise has no ground to accept the server's certificate.
    Transport transport(test::netTiming(), files.authority);
    const ApprovedManifest manifest{
        "https", "127.0.0.1", server.port(), "/api/osirix-connector/" + exam.token + "/manifest",
        "https://127.0.0.1/api/osirix-connector/" + exam.token + "/manifest"};

    // The paths "manifest" and "files/<id>" are relative: both are asked for under the exam's
    // token, next to the manifest path given above.
    const Response answer = transport.request(manifest, "manifest");
    const Manifest decoded = decodeManifest(answer.body);
    EXPECT_TRUE(validateManifest(decoded));
    EXPECT_EQ(decoded.studyUID, exam.studyUID);
    ASSERT_EQ(decoded.instances.size(), exam.instances.size());

    test::TempDir staging;
    // Walks the exam as written, not the decoded list, so an instance on disk that the server does
    // not serve makes a download throw. The transport has already checked marker and digest by
    // then; the comparison adds that these are the very bytes of the file.
    for (const auto& instance : exam.instances) {
        const auto to = staging / (instance.id + ".part");
        transport.download(manifest, "files/" + instance.id, to, test::bytesProof());
        EXPECT_EQ(test::readFile(to), test::readFile(instance.file));
    }
}

TEST(DemoServer, faultsReadFromTheCommandLine) {
    // One comma-separated list mixes name=value items with bare switches such as not-dicom and
    // no-cookie. Every item gets a value unlike the others, so a value stored in the wrong field
    // is noticed.
    const tools::Fault fault = tools::parseFault(
        "status=503,md5=upper,content-type=text/plain,truncate=10,not-dicom,delay=0.5,drip=0.25,"
        "drip-piece=7,close-after=99,padding=3,fail-first=2,redirect=/x,no-cookie");
    EXPECT_EQ(fault.status, 503);
    EXPECT_EQ(fault.digest, tools::Fault::Digest::upperCase);
    EXPECT_EQ(fault.contentType, "text/plain");
    EXPECT_EQ(fault.truncateTo, 10u);
    EXPECT_TRUE(fault.notDicom);
    EXPECT_EQ(fault.delay, Seconds(0.5));
    EXPECT_EQ(fault.drip, Seconds(0.25));
    EXPECT_EQ(fault.dripPiece, 7u);
    EXPECT_EQ(fault.closeAfter, 99u);
    EXPECT_EQ(fault.padding, 3u);
    EXPECT_EQ(fault.failFirst, 2);
    EXPECT_EQ(fault.redirectTo, "/x");
    EXPECT_FALSE(fault.setsCookie);
    EXPECT_EQ(tools::parseFault("content-type=").contentType, "");
    // These three switches land in the nested `ranges` part and concern answers to Range requests
    // alone, so range-md5 is separate from md5 above.
    const tools::Fault ranges = tools::parseFault("no-ranges,range-total=12,range-md5=wrong");
    EXPECT_TRUE(ranges.ranges.ignored);
    EXPECT_EQ(ranges.ranges.total, 12u);
    EXPECT_TRUE(ranges.ranges.wrongDigest);

    // Refused are a name without its value, text where a number belongs, an unknown word for a
    // digest, a negative delay and an unknown name. The parser throws in each case, so a mistyped
    // fault cannot run as if no fault were set.
    for (const char* bad : {"status", "status=abc", "md5=maybe", "delay=-1", "volume=11",
                            "range-total", "range-md5=right"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(tools::parseFault(bad), std::invalid_argument);
    }
}

TEST(DemoServer, onlyTheFirstRequestsFailWhenAsked) {
    test::ServedExams served;
    const std::string token = served.addExam();
    const std::string id = "0123456789abcdef0123";
    served.addInstance(token, id, test::dicomBytes(1000));
    tools::Fault twice;
    // No status is set: the 503 expected below is what failFirst answers by itself.
    twice.failFirst = 2;
    served.server.setInstanceFault(id, twice);
    Transport transport(test::netTiming());
    test::TempDir staging;
    // Two refusals use up the count of 2, and the third request, after the loop, is served. All
    // three write to the same name, which works because a failed download leaves no file there; an
    // existing one would make the next attempt fail.
    for (const char* expected : {"download-http-503", "download-http-503"}) {
        try {
            transport.download(served.manifest(token), "files/" + id, staging / "x.part",
                               test::bytesProof());
            FAIL();
        } catch (const ConnectorError& e) {
            EXPECT_EQ(e.detail, expected);
        }
    }
    transport.download(served.manifest(token), "files/" + id, staging / "x.part",
                       test::bytesProof());
}

// The exam's page holds the link the reporting system opens: the connector's request for that
// exam's manifest, written as a browser hands it over. A token with no exam has no page.
TEST(DemoServer, examPageLinksTheRequestForItsManifest) {
    test::TempDir root;
    tools::ExamSpec spec;
    spec.instancesPerSeries = 1;
    spec.instanceBytes = 1024;
    spec.seed = 12;
    const tools::Exam exam = tools::writeExams(root.path(), spec).front();
    tools::DemoServerOptions options;
    options.root = root.path();
    options.port = 0;
    tools::DemoServer server(options);
    server.start();

    httplib::Client client("127.0.0.1", server.port());
    const auto page = client.Get("/exams/" + exam.token);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // Attribute order and quoting are part of what is matched, so reformatting the tag in the page
    // breaks this test even when the link still works.
    const std::string link =
        "id=\"open-exam\" href=\"" + test::requestFor(server.manifestUrl(exam.token)) + "\"";
    EXPECT_NE(page->body.find(link), std::string::npos) << page->body;
    EXPECT_EQ(server.examPageUrl(exam.token),
              "http://127.0.0.1:" + std::to_string(server.port()) + "/exams/" + exam.token);

    // Changes the last character only, to 'B' if it was 'A' and to 'A' otherwise. The result
    // always differs from the real token yet keeps its length, so the 404 is about an unknown exam
    // and not about a malformed token.
    std::string other = exam.token;
    other.back() = other.back() == 'A' ? 'B' : 'A';
    const auto missing = client.Get("/exams/" + other);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

// What a client that continues a cut download is answered: the rest of the file in a 206 that
// names it, a 416 past the end, other forms of Range ignored, each range switch, and a cut at a
// byte of the file that holds for a ranged answer too.
TEST(DemoServer, answersARangeOfAnInstanceAsTold) {
    test::ServedExams served;
    const std::string token = served.addExam();
    const std::string id = "0123456789abcdef0123";
    const std::string bytes = test::dicomBytes(10000);
    served.addInstance(token, id, bytes);
    const std::string path = "/api/osirix-connector/" + token + "/files/" + id;
    struct Case {
        const char* name;
        tools::Fault fault;
        std::string range;
        int status;  // 0: the connection closes after the head and `body`
        std::string contentRange;
        std::string body;
        bool sameDigest = true;
    };
    // Bytes 4000 to 9999 of the file, 6000 in all.
    const std::string rest = bytes.substr(4000);
    // closeAfter counts positions in the file, not bytes of the answer. With a cut at 6000 and a
    // range from 4000, 2000 bytes arrive; with a cut at 3000 the range starts past it and none do.
    // A suffix or a list of ranges is answered with the whole file and status 200, as if no Range
    // had been sent.
    const Case cases[] = {
        {"the rest", {}, "bytes=4000-", 206, "bytes 4000-9999/10000", rest},
        {"a closed range", {}, "bytes=10-19", 206, "bytes 10-19/10000", bytes.substr(10, 10)},
        {"past the end", {}, "bytes=10000-", 416, "bytes */10000", ""},
        {"a suffix, ignored", {}, "bytes=-500", 200, "", bytes},
        {"two ranges, ignored", {}, "bytes=1-2,5-9", 200, "", bytes},
        {"no-ranges", {.ranges = {.ignored = true}}, "bytes=4000-", 200, "", bytes},
        {"range-total",
         {.ranges = {.total = 12345}},
         "bytes=4000-",
         206,
         "bytes 4000-9999/12345",
         rest},
        {"range-md5",
         {.ranges = {.wrongDigest = true}},
         "bytes=4000-",
         206,
         "bytes 4000-9999/10000",
         rest,
         false},
        {"a cut past the range's start",
         {.closeAfter = 6000},
         "bytes=4000-",
         0,
         "",
         bytes.substr(4000, 2000)},
        {"a cut before it", {.closeAfter = 3000}, "bytes=4000-", 0, "", ""},
    };
    // Taken over the whole file. A 206 carries this same digest and not that of its part, so a
    // client can check the joined file at the end.
    const std::string digest = md5Hex(bytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Setting a fault replaces the one from the case before; the rows with {} therefore run
        // without any.
        served.server.setInstanceFault(id, c.fault);
        // A new client per case, since some cases end with the server closing the connection.
        httplib::Client client("127.0.0.1", served.server.port());
        std::string body;
        httplib::Headers head;
        // The receiver form of Get hands over the body as it arrives. When the connection is cut
        // the result is an error without a usable response, but the bytes that came first are
        // already in `body` and can be compared.
        const auto answer = client.Get(
            path, {{"Range", c.range}},
            [&](const httplib::Response& response) {
                head = response.headers;
                return true;
            },
            [&](const char* data, std::size_t length) {
                body.append(data, length);
                return true;
            });
        EXPECT_EQ(body, c.body);
        if (c.status == 0) {
            EXPECT_FALSE(answer) << "closed before the end";
            continue;
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->get_header_value("Content-Range"), c.contentRange);
        // A 416 has no file bytes to vouch for, so its digest header is left out of the
        // comparison.
        if (c.status != 416) {
            EXPECT_EQ(answer->get_header_value("X-Dicom-MD5") == digest, c.sameDigest);
        }
    }

    // The range switches outlast fail-first: the first answer is cut, the next ranged one is
    // whole and still carries another digest.
    served.server.setInstanceFault(
        id, {.closeAfter = 6000, .failFirst = 1, .ranges = {.wrongDigest = true}});
    httplib::Client client("127.0.0.1", served.server.port());
    // A request for the whole file, cut at byte 6000. It also uses up the single failure, so the
    // order of these two requests matters.
    EXPECT_FALSE(client.Get(path));
    // Continues where the cut fell and must get the last 4000 bytes, although closeAfter is still
    // set to 6000 in the fault.
    const auto continued = client.Get(path, {{"Range", "bytes=6000-"}});
    ASSERT_TRUE(continued);
    EXPECT_EQ(continued->status, 206);
    EXPECT_EQ(continued->body, bytes.substr(6000));
    EXPECT_NE(continued->get_header_value("X-Dicom-MD5"), digest);
}

}  // namespace
}  // namespace pralo
