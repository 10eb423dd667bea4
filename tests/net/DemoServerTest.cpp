#include <gtest/gtest.h>
#include <httplib.h>

#include "NetSupport.hpp"
#include "make-exam/Exam.hpp"
#include "model/Manifest.hpp"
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
    ASSERT_EQ(exams.size(), 1u);
    const tools::Exam& exam = exams[0];

    test::TempDir certificates;
    const auto files = tools::makeLoopbackCertificates(certificates.path());
    tools::DemoServerOptions options;
    options.root = root.path();
    options.port = 0;
    options.certificate = files.certificate;
    options.privateKey = files.privateKey;
    tools::DemoServer server(options);
    server.start();
    Transport transport(test::netTiming(), files.authority);
    const ApprovedManifest manifest{
        "https", "127.0.0.1", server.port(), "/api/osirix-connector/" + exam.token + "/manifest",
        "https://127.0.0.1/api/osirix-connector/" + exam.token + "/manifest"};

    const Response answer = transport.request(manifest, "manifest");
    const Manifest decoded = decodeManifest(answer.body);
    EXPECT_TRUE(validateManifest(decoded));
    EXPECT_EQ(decoded.studyUID, exam.studyUID);
    ASSERT_EQ(decoded.instances.size(), exam.instances.size());

    test::TempDir staging;
    for (const auto& instance : exam.instances) {
        const auto to = staging / (instance.id + ".part");
        transport.download(manifest, "files/" + instance.id, to, test::bytesProof());
        EXPECT_EQ(test::readFile(to), test::readFile(instance.file));
    }
}

TEST(DemoServer, faultsReadFromTheCommandLine) {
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

    for (const char* bad : {"status", "status=abc", "md5=maybe", "delay=-1", "volume=11"}) {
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
    twice.failFirst = 2;
    served.server.setInstanceFault(id, twice);
    Transport transport(test::netTiming());
    test::TempDir staging;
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
    const std::string link =
        "id=\"open-exam\" href=\"" + test::requestFor(server.manifestUrl(exam.token)) + "\"";
    EXPECT_NE(page->body.find(link), std::string::npos) << page->body;
    EXPECT_EQ(server.examPageUrl(exam.token),
              "http://127.0.0.1:" + std::to_string(server.port()) + "/exams/" + exam.token);

    std::string other = exam.token;
    other.back() = other.back() == 'A' ? 'B' : 'A';
    const auto missing = client.Get("/exams/" + other);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace pralo
