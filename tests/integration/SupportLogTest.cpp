// What a support desk reads when an exam did not arrive: each refusal and failure leaves its line
// in connector.log, and nothing of an exam's secrets or its patient's data ever does.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <sstream>

#include "TransferFixture.hpp"
#include "platform/Road.hpp"
#include "platform/SupportLog.hpp"
#include "rules/Approval.hpp"
#include "support/Eventually.hpp"
#include "support/RequestUrls.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;

// Opens the support log around every test of this suite. The tests drive the connector through the
// inherited helpers and then poll the file with logged, because a line may reach the file after
// the call that caused it has returned.
class SupportLogTest : public TransferFixture {
  protected:
    // The base SetUp comes first because it sets the support path the log is opened in. If the log
    // does not open, the fatal assertion here makes GoogleTest skip the test body, while TearDown
    // still runs.
    void SetUp() override {
        TransferFixture::SetUp();
        const auto opened = supportLog::open(support);
        ASSERT_TRUE(opened) << opened.error();
    }
    // The log is closed before the base class removes the temporary folder that holds it. A test
    // may have closed it already, as the last one here does, so closing twice must stay allowed.
    void TearDown() override {
        supportLog::close();
        TransferFixture::TearDown();
    }

    // The log as written so far: every line reaches the file soon after it is logged.
    std::string logText() const {
        // A log that does not exist yet reads as empty text, so polling before the first line is
        // written finds no match instead of failing on the read.
        const auto file = support / "connector.log";
        return std::filesystem::exists(file) ? readFile(file) : std::string();
    }
    // Searches the whole log for a piece of text and gives up with false after ten seconds. Lines
    // stay in the file between cases, so text that an earlier case already logged matches as well;
    // expected lines need something that belongs to their own case.
    bool logged(const std::string& line) const {
        return eventually([&] { return logText().find(line) != std::string::npos; }, 10s);
    }
};

// One exam and one log serve all cases, and the cases run in order on the state left by those
// before them. The case without a viewer needs the applications folder still empty, so it stands
// before the one that puts a bundle there, and the case that replaces the connector stands last.
TEST_F(SupportLogTest, EachRefusalAndFailureLeavesItsLine) {
    const tools::Exam exam = addExam(1, 3);
    // How the log writes this exam's link: the token is replaced by a number in angle brackets.
    // The query case shows the same form, where x=1 has three characters and is logged as <3>.
    const std::string shape = "http://127.0.0.1:" + std::to_string(server->port()) +
                              "/api/osirix-connector/<43>/manifest";
    // The second of three images, so a fault on it leaves two that can still arrive: hence "2 of 3
    // images delivered" below.
    const std::string broken = exam.instances[1].id;
    struct Case {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"a request from a foreign server",
         [&] {
             // Path and token are the exam's own, so the foreign origin is what the refusal must
             // be about.
             connector->open({requestFor("https://192.0.2.99/api/osirix-connector/" + exam.token +
                                         "/manifest")});
         },
         {"request refused: not one of the server origins over HTTPS: "
          "https://192.0.2.99/api/osirix-connector/<43>/manifest"}},
        {"a request with a query",
         [&] { connector->open({requestFor(urlOf(exam) + "?x=1")}); },
         {"request refused: it carries a user, a query or a fragment: " + shape + "?<3>"}},
        {"something that is no request",
         [&] { connector->open({"not a url at all"}); },
         {"request ignored: not a pralo-osirix download link with a url (16 bytes)"}},
        {"an image the server never gives",
         [&] {
             // With no failFirst set the fault holds for every request, so all three attempts
             // fail. The other images are still fetched, and the run ends with 2 of 3 delivered.
             tools::Fault unavailable;
             unavailable.status = 503;
             server->setInstanceFault(broken, unavailable);
             transfer(exam);
         },
         {"request received: " + shape, "phase: fetching-manifest",
          "image " + broken + ": attempt 1 of 3 failed: download (download-http-503)",
          "image " + broken + ": attempt 3 of 3 failed: download (download-http-503)",
          "image " + broken + " not delivered: download (download-http-503)",
          "outcome: error-download, 2 of 3 images delivered"}},
        {"a viewer whose XML-RPC is off",
         [&] {
             // Images reach the viewer through its incoming folder and not through XML-RPC, so all
             // three are delivered and just the display fails. The expected text stops at the
             // opening bracket after "curl 7", which leaves curl's wording open.
             viewer->setRpcEnabled(false);
             transfer(exam);
         },
         {"viewer call findObject on port " + std::to_string(viewer->port()) + " failed: curl 7 (",
          "display not confirmed: the viewer did not show the series in time",
          "outcome: error-display, 3 of 3 images delivered"}},
        {"a server that takes no report",
         [&] {
             // This fault hides the outer string of the same name inside the lambda. It covers
             // everything under the token; the empty faults set after it exempt the manifest and
             // the images, so the transfer completes with 3 delivered while the progress reports
             // keep getting a 500.
             tools::Fault broken;
             broken.status = 500;
             server->setTokenFault(exam.token, broken);
             server->setManifestFault(exam.token, {});
             for (const auto& instance : exam.instances) server->setInstanceFault(instance.id, {});
             transfer(exam);
         },
         {"outcome: completed, 3 images, 3 delivered",
          "progress report dropped after 3 attempts: download (http-500)"}},
        {"no viewer installed",
         [&] { transfer(exam); },
         {"no viewer installed: none of Horos.app in " +
          (dir->path() / "apps" / "Applications").string()}},
        {"a viewer whose program may not be run",
         [&] {
             // The bundle is complete enough to be found as an installed viewer, which moves the
             // failure from finding it to starting it. It stays in place for the case that
             // follows.
             const auto bundle = dir->path() / "apps" / "Applications" / "Horos.app";
             std::filesystem::create_directories(bundle / "Contents" / "MacOS");
             writeFile(bundle / "Contents" / "Info.plist",
                       "<plist><dict><key>CFBundleExecutable</key><string>Horos</string>"
                       "<key>CFBundleIdentifier</key><string>org.pralo.test.unrunnable</string>"
                       "</dict></plist>");
             writeFile(bundle / "Contents" / "MacOS" / "Horos", "#!/bin/sh\n");
             // Replaces the whole mode with read for the owner. With no execute bit set for
             // anybody, the system refuses to run the program, even for root.
             std::filesystem::permissions(bundle / "Contents" / "MacOS" / "Horos",
                                          std::filesystem::perms::owner_read);
             transfer(exam);
         },
         {"viewer not started: " + (dir->path() / "apps" / "Applications" / "Horos.app").string() +
          (platformRoad() == Road::macos
               ? ": Launch Services found no application to start there (-10814)"
               : ": its program cannot be run: Permission denied")}},
        {"a loopback link in a build without the loopback server",
         [&] {
             // The old connector is idle and gone before a new one is made on the same support
             // folder. The flag has to change before makeConnector, which reads it once. From here
             // on every link to the demo server is refused, so a case that transfers an exam
             // cannot follow this one.
             connector->pause();
             waitUntilIdle();
             connector.reset();
             loopbackOrigin = false;
             connector = makeConnector();
             connector->finishLaunching();
             connector->open({requestOf(exam)});
         },
         {"request refused: a loopback link, which this build does not accept: " + shape}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Server faults and the XML-RPC switch are undone before each case. The applications
        // folder, the connector and the exam are not, which is why the order of the cases matters.
        server->clearFaults();
        viewer->setRpcEnabled(true);
        c.act();
        for (const std::string& line : c.lines)
            EXPECT_TRUE(logged(line)) << line << "\n" << logText();
    }
    // Searched once after all cases, over everything they logged: the one bundle they install
    // cannot be run.
    EXPECT_EQ(logText().find("viewer started"), std::string::npos) << "no viewer was started";
}

// The lines of a failure a support desk could not read before: each names its exam by the tag the
// server's team computes from the token, says in curl's, the system's or the decoder's words what
// a code means, tells a failed manifest from a failed image, and names both folders of a refusal.
TEST_F(SupportLogTest, FailuresNameTheirExamAndSayWhatTheirCodesMean) {
    // Taken from libcurl at run time, so the expected lines follow the wording of the library in
    // use. The code itself, 18, is written out in the lines below.
    const auto partial = std::string(curl_easy_strerror(CURLE_PARTIAL_FILE));
    // Both functions take the exam because the loop makes a new one for each case. The expected
    // lines are built after the transfer has ended.
    struct Case {
        const char* name;
        std::function<void(const tools::Exam&)> arrange;
        std::function<std::vector<std::string>(const tools::Exam&)> lines;
    };
    const std::vector<Case> cases{
        {"a manifest cut short",
         [&](const tools::Exam& exam) {
             // Ten bytes are too few to learn how many images the exam has, so the outcome counts
             // "0 of 0".
             tools::Fault cut;
             cut.closeAfter = 10;
             server->setManifestFault(exam.token, cut);
         },
         [&](const tools::Exam&) -> std::vector<std::string> {
             return {"phase: fetching-manifest",
                     "manifest not read: download (request-network-18): " + partial,
                     "phase: error-download (request-network-18)",
                     "outcome: error-download (request-network-18), 0 of 0 images delivered; the "
                     "manifest failed: download (request-network-18): " +
                         partial};
         }},
        {"a manifest of the wrong type",
         [&](const tools::Exam& exam) {
             // Well-formed JSON whose version is a string, so the decoder fails on the type of a
             // value and not on the syntax. The number 16 in the expected line is simdjson's
             // INCORRECT_TYPE.
             writeFile(exam.folder / "manifest.json", R"({"version":"1"})");
         },
         [&](const tools::Exam&) -> std::vector<std::string> {
             return {"manifest not read: download (native-16): " +
                     std::string(simdjson::error_message(simdjson::INCORRECT_TYPE))};
         }},
        {"an image cut short",
         [&](const tools::Exam& exam) {
             tools::Fault cut;
             cut.closeAfter = 100;
             server->setInstanceFault(exam.instances[1].id, cut);
         },
         [&](const tools::Exam& exam) -> std::vector<std::string> {
             const std::string image = "image " + exam.instances[1].id;
             return {image + ": attempt 1 of 3 failed: download (download-network-18): " + partial,
                     image + " not delivered: download (download-network-18): " + partial,
                     "outcome: error-download, 2 of 3 images delivered; " + image +
                         " failed: download (download-network-18): " + partial};
         }},
        {"an image that is not DICOM by its header",
         [&](const tools::Exam& exam) {
             // The server still answers 200, so the code in the log reads download-http-200. The
             // words after it carry the real reason, the Content-Type.
             tools::Fault html;
             html.contentType = "text/html";
             server->setInstanceFault(exam.instances[1].id, html);
         },
         [&](const tools::Exam& exam) -> std::vector<std::string> {
             return {"image " + exam.instances[1].id +
                     " not delivered: download (download-http-200): its Content-Type is not "
                     "application/dicom"};
         }},
        {"a viewer showing another database",
         [&](const tools::Exam&) {
             // The viewer's active database is told from the path of the image it shows. This one
             // lies under another data folder, whose INCOMING.noindex is not the configured one,
             // so the run ends at the first image with 0 of 3 delivered.
             viewer->setFrontImage(dir->path() / "OsiriX Data" / "DATABASE.noindex" / "1" /
                                   "1.dcm");
         },
         [&](const tools::Exam& exam) -> std::vector<std::string> {
             const std::string folders =
                 "folder (active-bank-mismatch): the viewer's active database takes " +
                 (dir->path() / "OsiriX Data" / "INCOMING.noindex").string() +
                 ", the configured incoming folder is " + viewer->incoming().string();
             return {"image " + exam.instances[0].id + " not delivered: " + folders,
                     "outcome: error-folder (active-bank-mismatch), 0 of 3 images delivered; "
                     "image " +
                         exam.instances[0].id + " failed: " + folders};
         }},
        {"a kept folder the viewer does not own",
         [&](const tools::Exam&) {
             // The kept folder has the right name but no DATABASE.noindex beside it, so it is
             // turned down and the chooser is asked. The loop restores neither this setting nor
             // the chooser's answer for later cases.
             settings.setText("incoming",
                              (dir->path() / "Elsewhere" / "INCOMING.noindex").string());
             shell.folderAnswer = viewer->incoming();  // the chooser then answers the right one
         },
         [&](const tools::Exam&) -> std::vector<std::string> {
             return {"no valid incoming folder set (the one kept, " +
                         (dir->path() / "Elsewhere" / "INCOMING.noindex").string() +
                         ", is not an INCOMING.noindex beside DATABASE.noindex in a Horos or "
                         "OsiriX data folder): the folder chooser opens",
                     "outcome: completed, 3 images, 3 delivered"};
         }},
        {"a server that takes no report",
         [&](const tools::Exam& exam) {
             tools::Fault broken;
             broken.status = 500;
             server->setTokenFault(exam.token, broken);
             server->setManifestFault(exam.token, {});
             for (const auto& instance : exam.instances) server->setInstanceFault(instance.id, {});
         },
         [&](const tools::Exam&) -> std::vector<std::string> {
             return {"progress report dropped after 3 attempts: download (http-500)"};
         }},
    };
    // A new exam for each case gives each its own tag, so a line left by an earlier case cannot
    // satisfy a later one. The exam must exist before arrange, which may rewrite its manifest or
    // set faults on its images.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->clearFaults();
        viewer->setFrontImage(std::nullopt);
        const tools::Exam exam = addExam(1, 3);
        c.arrange(exam);
        transfer(exam);
        const std::string about = "exam " + examTag(exam.token) + ": ";
        for (const std::string& line : c.lines(exam))
            EXPECT_TRUE(logged(about + line)) << about + line << "\n" << logText();
        EXPECT_TRUE(logged(about + "request received: ")) << logText();
        // Checked after the expected lines have arrived, so the search covers a log that already
        // speaks of this exam.
        EXPECT_EQ(logText().find(exam.token), std::string::npos) << logText();
    }

    // A refused link names the exam it copies as well.
    const tools::Exam exam = addExam(1, 1);
    connector->open(
        {requestFor("https://192.0.2.99/api/osirix-connector/" + exam.token + "/manifest")});
    EXPECT_TRUE(logged("exam " + examTag(exam.token) +
                       ": request refused: not one of the server origins over HTTPS"))
        << logText();
}

// A whole transfer with a refusal, retries and the display, logged from end to end: the token and
// the exam's UIDs are nowhere in it.
TEST_F(SupportLogTest, NoLineHoldsATokenOrAnExamsUids) {
    // Two series of four make eight images, so index 5 exists. Its first request fails and the
    // next succeeds, which puts a retry in the log while the transfer still completes.
    const tools::Exam exam = addExam(2, 4);
    tools::Fault onceUnavailable;
    onceUnavailable.failFirst = 1;
    server->setInstanceFault(exam.instances[5].id, onceUnavailable);
    // The fragment makes this link refused, which adds a refusal for the same token before the
    // real transfer starts.
    connector->open({requestFor(urlOf(exam) + "#x")});
    transfer(exam);
    ASSERT_EQ(status()["phase"], "completed");
    // These lines must be present first: a search for secrets in an empty or unfinished log would
    // pass without proving anything.
    ASSERT_TRUE(logged("outcome: completed"));
    ASSERT_TRUE(logged("attempt 1 of 3 failed"));
    supportLog::close();
    const std::string text = logText();

    std::vector<std::string> secrets{exam.token, exam.studyUID, exam.displaySeriesUID};
    for (const auto& instance : exam.instances) {
        secrets.push_back(instance.seriesUID);
        secrets.push_back(instance.sopUID);
    }
    for (const std::string& secret : secrets)
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " is in the log:\n" << text;

    // Every line about the request names it by its tag alone, the refused one among them.
    const std::string about = "exam " + examTag(exam.token) + ": ";
    std::istringstream lines(text);
    std::size_t tagged = 0;
    for (std::string line; std::getline(lines, line);) {
        // The message must begin after 39 leading characters, or the checks for the tag below
        // fail; a change to the width of the line prefix has to be followed here. The minimum
        // keeps substr from throwing on a shorter line, which yields an empty message.
        const std::string said = line.substr(std::min(line.size(), std::size_t{39}));
        // Most of these phrases are looked for anywhere, since a tag may stand before them. A
        // message that begins with "phase: " has no tag by that very fact, so it fails the check
        // below unless it is "phase: started", which may go without one.
        const bool aboutTheRequest = said.find("request ") != std::string::npos ||
                                     said.starts_with("phase: ") ||
                                     said.find("outcome: ") != std::string::npos ||
                                     said.find(" attempt ") != std::string::npos ||
                                     said.find("display ") != std::string::npos ||
                                     said.find("transfer starts") != std::string::npos;
        if (said.starts_with(about)) ++tagged;
        if (aboutTheRequest && !said.starts_with("phase: started")) {
            EXPECT_TRUE(said.starts_with(about)) << line;
        }
    }
    // Guards against a loop that recognised nothing: if the tag or the prefix width stopped
    // matching, the count would fall to zero.
    EXPECT_GE(tagged, 6u) << text;
    EXPECT_TRUE(text.find(about + "request refused: ") != std::string::npos) << text;
}

}  // namespace
}  // namespace pralo::test
