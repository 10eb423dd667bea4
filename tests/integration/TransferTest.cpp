/*
 * These integration tests drive a real connector through whole transfers against a local exam
 * server and a simulated viewer, then check what each side saw. A typical test writes an exam,
 * plants faults in the server or the viewer, runs the main thread until the queue is idle, and
 * compares the status, the window's texts, the journal, the staging folder and the server's
 * request log. Faults and settings must be in place before the transfer starts, and timing or file
 * options before the connector is built. The request log and the viewer's counters grow over a
 * test, so tests that run several transfers compare differences. Reports reach the server on their
 * own schedule and are waited for rather than read at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "TransferFixture.hpp"
#include "persist/Journal.hpp"
#include "rules/Approval.hpp"
#include "rules/ConnectorError.hpp"
#include "rules/WindowTexts.hpp"
#include "support/Probes.hpp"
#include "support/RequestUrls.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;

// Matches an upper-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, A
// or B. The lower-case instance id before it in a file name therefore cannot be mistaken for it.
const std::string uuidPattern =
    "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}";

// False for an empty list, so a wait built on it goes on until a report that confirms the display
// has arrived.
bool hasDisplayReport(const std::vector<nlohmann::json>& reports) {
    return std::any_of(reports.begin(), reports.end(),
                       [](const auto& r) { return r["displayConfirmed"] == true; });
}

// Looks at the whole history and not just the last report, because a later attempt sends reports
// with an empty error after the one that failed.
bool hasErrorReport(const std::vector<nlohmann::json>& reports, const std::string& code) {
    return std::any_of(reports.begin(), reports.end(),
                       [&](const auto& r) { return r["error"] == code; });
}

using TransferTest = TransferFixture;

// The undisturbed run, checked from all sides: order of requests, window, journal, staging, the
// viewer's copy of each file, and the reports. The failure tests below each depart from this path
// at one point.
TEST_F(TransferTest, DeliversEveryInstanceProvenAndShowsTheSeries) {
    const tools::Exam exam = addExam(3, 4);
    const tools::ExamInstance& first = exam.instances.front();  // the display series comes first

    // When the viewer is first asked for its front image, the first image is downloaded and
    // proven, and nothing else has been requested yet.
    std::atomic<int> filesAtFirstBankCheck{-1};
    // The old viewer goes before the new one starts, so two never work on the data at once. The
    // incoming setting is not touched here, so the new viewer has to use the data folder that is
    // already configured.
    viewer.reset();
    tools::ViewerSimOptions options;
    options.dataFolder = dir->path() / "Horos Data";
    options.port = 0;
    options.scanInterval = 20ms;
    // The options are handed over at construction, which is why recording the calls takes a new
    // viewer and not a change to the fixture's own.
    options.onCall = [&](const tools::ViewerCall& call) {
        // The initial -1 means not asked yet. Only the first such call stores a count, since any
        // stored count is 0 or more and later calls fail the test for a negative value.
        if (call.method == "PathToFrontDCM" && filesAtFirstBankCheck < 0)
            filesAtFirstBankCheck = static_cast<int>(fileRequests().size());
    };
    viewer = std::make_unique<tools::ViewerSim>(options);
    // Port 0 lets the system choose a free port, so the real number is known only after
    // construction and must reach the shell before the transfer starts.
    shell.port = std::to_string(viewer->port());

    transfer(exam);
    // Delivery ends when the files are in the folder; the viewer takes them in by its own periodic
    // scan, so the log read further down is complete only after this wait.
    ASSERT_TRUE(viewer->waitForIndexed(exam.instances.size(), 5s));

    EXPECT_EQ(status()["phase"], "completed");
    EXPECT_EQ(shell.status, "Concluído: 12 imagens entregues. Série aberta no visualizador.");
    EXPECT_EQ(shell.progress, 1.0);
    EXPECT_FALSE(ConnectorProbe::current(*connector));
    EXPECT_FALSE(journal()) << "a completed transfer leaves no journal";
    EXPECT_TRUE(filesIn(staging).empty());
    EXPECT_EQ(filesAtFirstBankCheck.load(), 1);
    ASSERT_FALSE(fileRequests().empty());
    EXPECT_EQ(fileRequests().front(), first.id);
    EXPECT_EQ(fileRequests().size(), exam.instances.size());
    EXPECT_EQ(viewer->callCount("DisplaySeries"), 1u);
    EXPECT_EQ(viewer->displayedSeries().back(), exam.displaySeriesUID);

    // Each file reached the viewer under the connector's name, owner-only, byte for byte.
    std::map<std::string, const tools::ExamInstance*> byId;
    // The map points into exam.instances, which is const and outlives it, so the pointers stay
    // valid.
    for (const auto& instance : exam.instances) byId[instance.id] = &instance;
    const auto taken = viewer->indexedLog();
    ASSERT_EQ(taken.size(), exam.instances.size());
    std::set<std::string> ids;
    for (const auto& file : taken) {
        const std::string& name = file.name;
        ASSERT_TRUE(valid(name, "^pralo-connector-[a-f0-9-]{36}-" + uuidPattern + "\\.dcm$"))
            << name;
        // The prefix "pralo-connector-" is 16 characters long and the id after it takes 36, so the
        // id sits at 16 to 51, followed by a hyphen and the UUID.
        const std::string id = name.substr(16, 36);
        // Must stop the test on an unknown id: the lookup with byId[id] below would otherwise
        // insert a null pointer and dereference it.
        ASSERT_TRUE(byId.count(id)) << name;
        ids.insert(id);
        EXPECT_EQ(modeOf(file.stored), 0600u) << name;
        EXPECT_EQ(readFile(file.stored), readFile(byId[id]->file)) << name;
    }
    // The ids are a set, so with as many files as instances, an equal size here means that no
    // instance came twice while another was missing.
    EXPECT_EQ(ids.size(), exam.instances.size());

    // The ids and the display confirmation may come in different reports, so the wait asks for
    // both. The ids are read afresh from the server on each check.
    const auto reports = waitForReports(exam, [&](const auto& r) {
        return hasDisplayReport(r) && reportedIds(exam).size() == exam.instances.size();
    });
    EXPECT_TRUE(hasDisplayReport(reports));
    EXPECT_EQ(reportedIds(exam), ids);
    for (const auto& report : reports) EXPECT_EQ(report["error"], "");

    // The phases of the first image were timed from "queued".
    const auto timings = status()["timingsMs"];
    for (const char* phase : {"queued", "fetching-manifest", "manifest-validated", "downloading",
                              "publishing", "delivered", "opening-series-once", "completed"})
        EXPECT_TRUE(timings.contains(phase)) << phase;
}

// One way for a manifest to fail: a server fault or a replaced body, the other left empty. The
// detail is only a prefix of what the status must show, so "native-" accepts whatever number
// follows it.
struct ManifestCase {
    const char* name;
    std::optional<tools::Fault> fault;
    std::optional<std::string> manifest;  // replaces the exam's manifest.json
    std::string code;
    std::string detail;
};

// One large image moves the bar while its bytes arrive, never back (not even when a cut attempt
// is followed by the whole from its first byte), to its end; the window's text says what it said
// without it, the count of images.
TEST_F(TransferTest, TheBarMovesWithinALargeImageAndTheTextsStayTheCount) {
    // In pieces of 64 KiB, 2 MiB make 32 steps, which leaves room for the three intermediate bar
    // values demanded below.
    constexpr std::size_t bytes = 2 * 1024 * 1024;
    // Slow enough for the window to take several values before the image is whole.
    const tools::Fault slow{.drip = Seconds(0.01), .dripPiece = 64 * 1024};
    tools::Fault cutThenWhole = slow;
    // The cut comes after 1.5 MiB, when the bar has already passed most of the image. Starting
    // again from the first byte would pull it back if it simply followed the bytes of the current
    // attempt.
    cutThenWhole.closeAfter = bytes * 3 / 4;
    cutThenWhole.failFirst = 1;
    cutThenWhole.ranges = {.wrongDigest = true};
    for (const tools::Fault& fault : {slow, cutThenWhole}) {
        SCOPED_TRACE(fault.closeAfter ? "cut, then the whole" : "in one answer");
        const tools::Exam exam = addExam(1, 1, bytes);
        server->setInstanceFault(exam.instances.front().id, fault);
        // The shell keeps collecting over both rounds; without clearing, the 1.0 that ended the
        // first round would precede the low values of the second and look like a bar going back.
        shell.bar.clear();
        shell.texts.clear();
        transfer(exam);
        EXPECT_EQ(status()["phase"], "completed");

        ASSERT_FALSE(shell.bar.empty());
        EXPECT_TRUE(std::is_sorted(shell.bar.begin(), shell.bar.end())) << "the bar went back";
        EXPECT_EQ(shell.bar.back(), 1.0);
        // Both ends are left out, so the count covers only values shown while the image was under
        // way. Repeated values are allowed by the sorted check above but do count here.
        const auto within = std::count_if(shell.bar.begin(), shell.bar.end(),
                                          [](double value) { return value > 0 && value < 1; });
        EXPECT_GE(within, 3) << "the bar stood still during the image";
        // Each text once at most, in the order of a transfer of one small image.
        const std::vector<std::string> texts = {texts::firstImage, texts::delivered(1, 1),
                                                texts::completed(1)};
        // Each shown text becomes its position in the expected list, and an unknown text becomes
        // 3, the end of the list.
        std::vector<std::ptrdiff_t> order;
        for (const auto& text : shell.texts)
            order.push_back(std::find(texts.begin(), texts.end(), text) - texts.begin());
        // Searching for a neighbour that is greater or equal finds nothing only if the positions
        // strictly rise. So 0, 1, 2 passes, as does 0, 2 when the window skipped a text, while 0,
        // 0 or 1, 0 fails.
        EXPECT_TRUE(std::adjacent_find(order.begin(), order.end(), std::greater_equal<>()) ==
                    order.end())
            << ::testing::PrintToString(shell.texts);
        // Needed besides the order check, because a foreign text shown last gives 0, 1, 2, 3,
        // which still rises.
        EXPECT_EQ(std::count(order.begin(), order.end(), 3), 0) << "a text of its own";
        EXPECT_EQ(shell.status, texts.back());
        server->clearFaults();
    }
}

// Each row uses an exam of its own on the same connector, so the rows also show that a failed
// transfer does not keep the next one from starting.
TEST_F(TransferTest, ManifestFailuresStopBeforeAnyImage) {
    tools::Fault forbidden;
    forbidden.status = 403;
    tools::Fault broken;
    broken.status = 500;
    const std::string valid =
        R"({"version":1,"studyUID":"1.2","displaySeriesUID":"1.2.3","parallel":4,"instances":[{"id":"0123456789abcdef0123","seriesUID":"1.2.3","sopUID":"1.2.3.4"}]})";
    // Two rows edit the valid text by position. Index 11 is the digit after {"version": and two
    // characters from the end is the spot before the closing ]}, so the added object lands inside
    // the array. That object repeats the id with another sopUID, which is refused, unlike the
    // exact repeats in AnInstanceListedTwiceArrivesOnce.
    const ManifestCase cases[] = {
        {"forbidden", forbidden, std::nullopt, "expired", "http-403"},
        {"server error", broken, std::nullopt, "download", "http-500"},
        {"not JSON", std::nullopt, "<html>", "download", "native-"},
        {"wrong type", std::nullopt, R"({"version":"1"})", "download", "native-16"},
        {"version 2", std::nullopt, std::string(valid).replace(11, 1, "2"), "download",
         "manifest-format"},
        {"no instances", std::nullopt,
         R"({"version":1,"studyUID":"1.2","displaySeriesUID":"1.2.3","parallel":4,"instances":[]})",
         "download", "manifest-format"},
        {"one id for two instances", std::nullopt,
         std::string(valid).replace(valid.size() - 2, 0,
                                    R"(,{"id":"0123456789abcdef0123","seriesUID":"1.2.3",)"
                                    R"("sopUID":"1.2.3.5"})"),
         "download", "manifest-format"},
    };
    for (const auto& c : cases) {
        const tools::Exam exam = addExam(1, 1);
        if (c.fault) server->setManifestFault(exam.token, *c.fault);
        if (c.manifest) writeFile(exam.folder / "manifest.json", *c.manifest);
        transfer(exam);

        const auto json = status();
        EXPECT_EQ(json["phase"], "error-" + c.code) << c.name;
        EXPECT_EQ(json["detail"].get<std::string>().substr(0, c.detail.size()), c.detail) << c.name;
        // "native-" has 7 characters, so a longer detail proves that a code really follows the
        // prefix.
        if (c.detail == "native-") {
            EXPECT_GT(json["detail"].get<std::string>().size(), 7u) << c.name;
        }
        EXPECT_EQ(shell.status, userMessage(c.code)) << c.name;
        EXPECT_EQ(ConnectorProbe::current(*connector), urlOf(exam)) << c.name << ": resumable";
        // The log covers all rows so far, and it can stay empty because no row gets as far as an
        // image.
        EXPECT_TRUE(fileRequests().empty()) << c.name;
        EXPECT_FALSE(std::filesystem::exists(staging)) << c.name;
        EXPECT_TRUE(journal()) << c.name;
        const auto reports =
            waitForReports(exam, [&](const auto& r) { return hasErrorReport(r, c.code); });
        EXPECT_TRUE(hasErrorReport(reports, c.code)) << c.name;
    }
}

// "Retomar" right after a failure sends the new attempt's empty report within the window the
// failure's report still waits in: the server learns of the failure all the same.
TEST_F(TransferTest, AFailureReachesTheServerThoughRetomarFollowsAtOnce) {
    // The connector is stopped and released before its successor opens the same folders. It has to
    // be rebuilt because the changed report delay is meant for a newly made connector.
    connector->pause();
    waitUntilIdle();
    connector.reset();
    timing.reportDelay = Seconds(0.5);  // far longer than the step from the failure to Retomar
    connector = makeConnector();
    connector->finishLaunching();

    const tools::Exam exam = addExam(1, 2);
    tools::Fault broken;
    broken.status = 500;
    server->setManifestFault(exam.token, broken);
    transfer(exam);
    ASSERT_EQ(status()["phase"], "error-download");
    server->clearFaults();
    connector->resume();
    waitUntilIdle();
    ASSERT_EQ(status()["phase"], "completed");

    // Asks for the error and the display confirmation together. If the new attempt's report
    // replaced the waiting one, the error would never show up and the wait would end without it.
    const auto reports = waitForReports(
        exam, [&](const auto& r) { return hasErrorReport(r, "download") && hasDisplayReport(r); });
    EXPECT_TRUE(hasErrorReport(reports, "download")) << nlohmann::json(reports).dump();
    EXPECT_EQ(reportedIds(exam).size(), exam.instances.size());
}

// A manifest that lists an instance twice (or more) has it fetched and delivered once.
TEST_F(TransferTest, AnInstanceListedTwiceArrivesOnce) {
    const tools::Exam exam = addExam(1, 3);
    auto manifest = nlohmann::json::parse(readFile(exam.folder / "manifest.json"));
    auto& instances = manifest["instances"];
    // With instances a, b, c the three edits give a b c b, then c a b c b, then c a b c b c. So a
    // is listed once, b twice and c three times, and the first entry is itself a repeated one.
    instances.push_back(instances[1]);
    instances.insert(instances.begin(), instances[2]);
    instances.push_back(instances[0]);
    writeFile(exam.folder / "manifest.json", manifest.dump());

    IncomingWatcher watcher = watch(exam);
    transfer(exam);
    ASSERT_EQ(status()["phase"], "completed");
    EXPECT_EQ(shell.status, "Concluído: 3 imagens entregues. Série aberta no visualizador.");
    for (const auto& instance : exam.instances) EXPECT_EQ(requestsFor(instance.id), 1u);
    EXPECT_EQ(watcher.stop(), std::vector<std::string>{});
    EXPECT_EQ(watcher.filesSeen(), exam.instances.size());
}

// No instance carries the display series' UID, so there is no image to fetch ahead of the others.
// All three are still delivered, but with nothing to show the run ends in the display error,
// without calling DisplaySeries and with the journal kept.
TEST_F(TransferTest, WithoutAnInstanceOfTheDisplaySeriesEveryImageGoesToTheWorkers) {
    const tools::Exam exam = addExam(1, 3);
    auto manifest = nlohmann::json::parse(readFile(exam.folder / "manifest.json"));
    manifest["displaySeriesUID"] = "1.2.3.999";
    writeFile(exam.folder / "manifest.json", manifest.dump());
    transfer(exam);
    EXPECT_EQ(status()["phase"], "error-display");
    EXPECT_EQ(fileRequests().size(), 3u);
    EXPECT_EQ(ConnectorProbe::deliveredIds(*connector).size(), 3u);
    EXPECT_EQ(viewer->callCount("DisplaySeries"), 0u);
    ASSERT_TRUE(journal());
    EXPECT_EQ((*journal())["delivered"].size(), 3u);
}

// The failing image is near the front and the others are slowed, so its attempts run out while
// many images still wait to be started.
TEST_F(TransferTest, AnImageFailingThreeTimesStopsNewImagesAndKeepsTheDelivered) {
    const tools::Exam exam = addExam(1, 24);
    tools::Fault slow;
    slow.delay = Seconds(0.1);
    server->setTokenFault(exam.token, slow);
    tools::Fault broken;
    broken.status = 500;
    const std::string failing = exam.instances[1].id;
    server->setInstanceFault(failing, broken);
    transfer(exam);

    EXPECT_EQ(status()["phase"], "error-download");
    EXPECT_EQ(status()["detail"], "") << "a worker's failure keeps only its code";
    const auto attempts = static_cast<std::size_t>(timing.downloadAttempts);
    EXPECT_EQ(requestsFor(failing), attempts);
    const auto delivered = ConnectorProbe::deliveredIds(*connector);
    // The bound is what the log would hold if each of the other 23 images had been asked for once:
    // with three attempts, 3 + 23 = 26. Fewer requests mean that some images were never begun.
    EXPECT_LT(fileRequests().size(), attempts + exam.instances.size() - 1)
        << "images after the failure never started";
    EXPECT_LT(delivered.size(), exam.instances.size() - 1);
    ASSERT_TRUE(journal());
    const auto written = *journal();
    // Compared as sets, since only the membership matters here: a resume skips the journaled ids,
    // so one too many would lose an image and one too few would fetch it again.
    std::set<std::string> journaled;
    for (const auto& id : written["delivered"]) journaled.insert(id.get<std::string>());
    EXPECT_EQ(journaled, std::set<std::string>(delivered.begin(), delivered.end()));
    EXPECT_TRUE(filesIn(staging).empty());
}

// The fault sits on the image fetched alone before the others. Unlike a worker's failure, this one
// keeps its detail, and no other image may have been requested.
TEST_F(TransferTest, TheFirstImageFailingStopsTheRunWithItsDetail) {
    struct Case {
        const char* name;
        tools::Fault fault;
        std::string code;
        std::string detail;
        std::size_t attempts;
    };
    tools::Fault wrongDigest;
    wrongDigest.digest = tools::Fault::Digest::wrong;
    tools::Fault forbidden;
    forbidden.status = 403;
    const Case cases[] = {
        {"checksum", wrongDigest, "download", "checksum", 3},
        {"expired, never retried", forbidden, "expired", "download-http-403", 1},
    };
    for (const auto& c : cases) {
        const tools::Exam exam = addExam(2, 3);
        server->setInstanceFault(exam.instances.front().id, c.fault);
        // The log still holds the requests of the earlier row, so only the difference belongs to
        // this one: three for a wrong checksum, which is retried, and one for a 403.
        const auto before = fileRequests().size();
        transfer(exam);
        EXPECT_EQ(status()["phase"], "error-" + c.code) << c.name;
        EXPECT_EQ(status()["detail"], c.detail) << c.name;
        EXPECT_EQ(fileRequests().size() - before, c.attempts) << c.name << ": nothing else started";
        EXPECT_EQ(viewer->callCount("GetDisplayed2DViewerSeries"), 0u) << c.name;
        EXPECT_TRUE(filesIn(staging).empty()) << c.name;
        EXPECT_TRUE(filesIn(viewer->incoming()).empty()) << c.name;
    }
}

// The tenth of twelve images is left to the workers, so this checks that they too treat a 403 as
// final: one request and the code for an expired exam.
TEST_F(TransferTest, ALaterImageExpiringIsNotRetried) {
    const tools::Exam exam = addExam(1, 12);
    tools::Fault forbidden;
    forbidden.status = 403;
    server->setInstanceFault(exam.instances[9].id, forbidden);
    transfer(exam);
    EXPECT_EQ(status()["phase"], "error-expired");
    EXPECT_EQ(requestsFor(exam.instances[9].id), 1u);
    EXPECT_EQ(shell.status, userMessage("expired"));
}

// The front image lies in another data folder than the configured one. The connector asks for it
// after downloading the first image and before publishing it, so the incoming folder and staging
// must both end up empty.
TEST_F(TransferTest, ADifferentActiveDatabaseStopsBeforeAnythingIsMovedIn) {
    const tools::Exam exam = addExam(1, 3);
    viewer->setFrontImage(dir->path() / "OsiriX Data" / "DATABASE.noindex" / "1" / "1.dcm");
    transfer(exam);
    EXPECT_EQ(status()["phase"], "error-folder");
    EXPECT_EQ(status()["detail"], "active-bank-mismatch");
    EXPECT_EQ(viewer->indexedFiles(), 0u);
    EXPECT_TRUE(filesIn(viewer->incoming()).empty());
    EXPECT_TRUE(filesIn(staging).empty());
    EXPECT_EQ(shell.status, userMessage("folder"));
}

TEST_F(TransferTest, AnIncomingFolderThatIsASymbolicLinkIsRefused) {
    const tools::Exam exam = addExam(1, 2);
    const auto data = dir->path() / "Linked Horos Data";
    std::filesystem::create_directories(data / "DATABASE.noindex");
    // The link leads to the viewer's real folder, where files would be taken in as usual. The
    // refusal is thus due to the link itself, and it comes before any image is requested.
    std::filesystem::create_directory_symlink(viewer->incoming(), data / "INCOMING.noindex");
    settings.setText("incoming", (data / "INCOMING.noindex").string());
    transfer(exam);
    EXPECT_EQ(status()["phase"], "error-folder");
    EXPECT_EQ(status()["detail"], "");
    EXPECT_TRUE(fileRequests().empty());
}

// Where the system has no unnamed files, each instance is proven in a named part file and renamed
// in: the same guarantees, and no part file left behind whichever way an image ends.
TEST_F(TransferTest, WithNamedPartFilesOnlyProvenFilesAreRenamedIn) {
    // Set before makeConnector, which reads it; the connector made during set-up would not notice
    // the change.
    unnamedFiles = false;
    connector = makeConnector();
    connector->finishLaunching();
    const tools::Exam failing = addExam(2, 3);
    const tools::Exam good = addExam(2, 3);
    server->setInstanceFault(failing.instances[2].id, {.digest = tools::Fault::Digest::wrong});
    for (const tools::Exam* exam : {&failing, &good}) {
        IncomingWatcher watcher = watch(*exam);
        transfer(*exam);
        // The target is what is already indexed plus what still lies in the folder, so the watcher
        // keeps checking until the viewer has had time to take the remaining files.
        viewer->waitForIndexed(viewer->indexedFiles() + filesIn(viewer->incoming()).size(), 5s);
        const auto violations = watcher.stop();
        EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);
        EXPECT_TRUE(filesIn(staging).empty()) << "a part file survived";
        // Holds for the failing exam as well, where the number delivered depends on how far the
        // workers got: a file counts as delivered exactly when the watcher saw it arrive.
        EXPECT_EQ(watcher.filesSeen(), ConnectorProbe::deliveredIds(*connector).size());
    }
    EXPECT_EQ(status()["phase"], "completed");
    EXPECT_EQ(ConnectorProbe::deliveredIds(*connector).size(), good.instances.size());
}

// Delivery goes through the folder and needs no answer from the viewer; only the display does.
// Without XML-RPC the active database cannot be asked for either, and that alone does not stop the
// transfer.
TEST_F(TransferTest, AViewerWithoutXmlRpcGetsEveryFileButNoDisplay) {
    const tools::Exam exam = addExam(2, 2);
    viewer->setRpcEnabled(false);
    transfer(exam);
    EXPECT_EQ(status()["phase"], "error-display");
    EXPECT_EQ(shell.status, userMessage("display"));
    EXPECT_EQ(ConnectorProbe::deliveredIds(*connector).size(), exam.instances.size());
    ASSERT_TRUE(journal()) << "the journal stays for a resume";
    EXPECT_EQ((*journal())["delivered"].size(), exam.instances.size());
    EXPECT_TRUE(viewer->waitForIndexed(exam.instances.size(), 5s));

    // "Retomar" downloads nothing again and only asks the viewer.
    viewer->setRpcEnabled(true);
    const auto before = fileRequests().size();
    connector->resume();
    waitUntilIdle();
    EXPECT_EQ(status()["phase"], "completed");
    EXPECT_EQ(fileRequests().size(), before);
    EXPECT_FALSE(journal());
    EXPECT_EQ(shell.status, "Concluído: 4 imagens entregues. Série aberta no visualizador.");
}

TEST_F(TransferTest, PauseThenResumeSkipsWhatWasDelivered) {
    const tools::Exam exam = addExam(2, 12);
    tools::Fault slow;
    slow.delay = Seconds(0.05);
    server->setTokenFault(exam.token, slow);
    connector->open({requestOf(exam)});
    // Pauses in the middle: at least three images are in, and the delay on the other requests
    // keeps the rest from finishing first. The later check that fewer than all were delivered
    // guards this.
    ASSERT_TRUE(
        shell.runUntil([&] { return ConnectorProbe::deliveredIds(*connector).size() >= 3; }));
    connector->pause();
    waitUntilIdle();

    EXPECT_EQ(status()["phase"], "error-cancelled");
    EXPECT_EQ(status()["detail"], "");
    EXPECT_EQ(shell.status, "Transferência pausada. Clique em Retomar.");
    EXPECT_EQ(ConnectorProbe::current(*connector), urlOf(exam));
    const auto delivered = ConnectorProbe::deliveredIds(*connector);
    ASSERT_LT(delivered.size(), exam.instances.size());
    const std::size_t already = delivered.size();

    server->clearFaults();
    const auto before = fileRequests().size();
    // Drops the counts shown before the pause, so the first one found below belongs to the resumed
    // run.
    shell.texts.clear();
    connector->resume();
    waitUntilIdle();
    EXPECT_EQ(status()["phase"], "completed");
    EXPECT_EQ(fileRequests().size() - before, exam.instances.size() - already);
    for (const auto& id : delivered) EXPECT_EQ(requestsFor(id), 1u) << id;
    // The count goes on from what was delivered before the pause (the window may skip
    // intermediate counts when they come faster than it redraws) and reaches the total.
    const std::string counted = "/24 imagens verificadas e entregues ao visualizador.";
    std::vector<std::size_t> counts;
    // The conversion stops at the first character that is not a digit, so "7/24 imagens..." gives
    // 7.
    for (const auto& text : shell.texts)
        if (text.ends_with(counted)) counts.push_back(std::stoul(text));
    ASSERT_FALSE(counts.empty());
    EXPECT_GT(counts.front(), already);
    EXPECT_EQ(counts.back(), 24u);
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_TRUE(viewer->waitForIndexed(exam.instances.size(), 5s));
}

// With both images delivered and the viewer not displaying, a pause has no download left to
// cancel. The run ends with the display error and not with error-cancelled, as a pause during the
// downloads does.
TEST_F(TransferTest, PausingWhenOnlyTheDisplayIsLeftEndsWithDisplay) {
    const tools::Exam exam = addExam(1, 2);
    viewer->setDisplaying(false);
    connector->open({requestOf(exam)});
    ASSERT_TRUE(
        shell.runUntil([&] { return ConnectorProbe::deliveredIds(*connector).size() == 2; }));
    connector->pause();
    waitUntilIdle();
    EXPECT_EQ(status()["phase"], "error-display");
}

TEST_F(TransferTest, RequestsWhileBusyWaitForASuccess) {
    const tools::Exam first = addExam(1, 3);
    const tools::Exam second = addExam(1, 2);
    const tools::Exam third = addExam(1, 2);
    tools::Fault slow;
    slow.delay = Seconds(0.1);
    // Keeps the first transfer running while the checks on the queue are made.
    server->setTokenFault(first.token, slow);

    connector->open({requestOf(first), requestOf(second)});
    EXPECT_TRUE(ConnectorProbe::busy(*connector));
    EXPECT_EQ(ConnectorProbe::pending(*connector), std::deque<std::string>{urlOf(second)});
    connector->open({requestOf(first)});   // already running: ignored
    connector->open({requestOf(second)});  // already waiting: queued twice it would run twice
    EXPECT_EQ(ConnectorProbe::pending(*connector).size(), 1u);
    // The queued request was announced with an empty report.
    const auto announced = waitForReports(second, [](const auto& r) { return !r.empty(); });
    ASSERT_EQ(announced.size(), 1u) << nlohmann::json(announced).dump();
    EXPECT_EQ(announced[0],
              nlohmann::json::parse(R"({"delivered":[],"error":"","displayConfirmed":false})"));

    // The success of the first transfer starts the waiting one without any further request, and
    // starting it takes it out of the queue.
    ASSERT_TRUE(
        shell.runUntil([&] { return ConnectorProbe::current(*connector) == urlOf(second); }));
    EXPECT_TRUE(ConnectorProbe::pending(*connector).empty());
    waitUntilIdle();
    EXPECT_EQ(status()["phase"], "completed");
    waitForReports(second, [&](const auto&) { return reportedIds(second).size() == 2; });
    EXPECT_EQ(reportedIds(second).size(), 2u);

    // After a failure the waiting requests stay until a later success.
    tools::Fault forbidden;
    forbidden.status = 403;
    server->setManifestFault(third.token, forbidden);
    connector->open({requestOf(third), requestOf(first)});
    waitUntilIdle();
    EXPECT_EQ(status()["phase"], "error-expired");
    EXPECT_EQ(ConnectorProbe::pending(*connector), std::deque<std::string>{urlOf(first)});
    EXPECT_EQ(ConnectorProbe::current(*connector), urlOf(third));

    // The waiting one asked for again from the page: it runs now and leaves the queue, so the
    // success that follows does not start it a second time.
    const std::size_t before = requestsFor(first.instances[0].id);
    connector->open({requestOf(first)});
    EXPECT_TRUE(ConnectorProbe::pending(*connector).empty());
    waitUntilIdle();
    EXPECT_EQ(status()["phase"], "completed");
    EXPECT_FALSE(ConnectorProbe::busy(*connector));
    EXPECT_FALSE(ConnectorProbe::current(*connector));
    for (const auto& instance : first.instances)
        EXPECT_EQ(requestsFor(instance.id), before + 1) << instance.id;
}

// Files whose dataset is implicit VR or deflated prove their identity like any other.
TEST_F(TransferTest, EveryTransferSyntaxOfTheExamsIsProvenAndDelivered) {
    for (const auto syntax : {tools::ExamSyntax::implicitLittleEndian,
                              tools::ExamSyntax::deflatedExplicitLittleEndian}) {
        tools::ExamSpec spec;
        spec.seriesPerStudy = 1;
        spec.instancesPerSeries = 3;
        spec.instanceBytes = 8192;
        // The seed differs for each syntax, so the two rounds do not write the same exam twice
        // into the server's root.
        spec.seed = 40 + static_cast<int>(syntax);
        spec.syntax = syntax;
        const tools::Exam exam = tools::writeExams(dir->path() / "exams", spec).front();
        transfer(exam);
        EXPECT_EQ(status()["phase"], "completed") << status()["detail"];
    }
}

// A page that keeps asking cannot grow the connector without end: whether a transfer runs or the
// folder chooser is open, each request waits once, at most 100 wait, and the current one never.
TEST_F(TransferTest, TheWaitingQueueIsBounded) {
    const tools::Exam exam = addExam(1, 2);
    // Pads the number with Q to a token of 43 characters: 7 becomes 42 Qs and "7", 149 becomes 40
    // Qs and "149". The URLs are thus distinct and of one length, and no exam stands behind them.
    const auto other = [&](int i) {
        const std::string n = std::to_string(i);
        return requestFor(server->manifestUrl(std::string(43 - n.size(), 'Q') + n));
    };
    // The expected count depends on what is current. Of 150 different requests 100 wait. When two
    // are repeated and the exam is current, only the other waits, giving 1; with the chooser
    // opened by the button nothing is current, so both wait, giving 2.
    struct Case {
        const char* name;
        std::function<void()> arrange;  // leaves the connector running or with its chooser open
        std::function<void()> ask;
        std::size_t waiting;
    };
    const auto running = [&] {
        tools::Fault slow;
        slow.delay = Seconds(0.2);
        server->setTokenFault(exam.token, slow);
        connector->open({requestOf(exam)});
        ASSERT_EQ(connector->state(), Connector::State::running);
    };
    // Without the incoming setting a request has to ask for the folder first, and the late answer
    // keeps the chooser open. The request is then the current one although nothing runs yet.
    const auto chooserForTheRequest = [&] {
        settings.values.erase("incoming");
        shell.answerLater = true;
        connector->open({requestOf(exam)});
        ASSERT_EQ(connector->state(), Connector::State::awaitingFolder);
    };
    const auto chooserOnly = [&] {
        shell.answerLater = true;
        connector->chooseFolder();
        ASSERT_EQ(connector->state(), Connector::State::awaitingFolder);
    };
    const auto many = [&] {
        for (int i = 0; i < 150; ++i) connector->open({other(i)});
    };
    const auto same = [&] {
        for (int i = 0; i < 150; ++i) connector->open({other(7), requestOf(exam)});
    };
    const std::vector<Case> cases{
        {"running, many", running, many, 100},
        {"running, the same again and again", running, same, 1},
        {"chooser open for a request, many", chooserForTheRequest, many, 100},
        {"chooser open for a request, the same again and again", chooserForTheRequest, same, 1},
        {"chooser open by the button, many", chooserOnly, many, 100},
        {"chooser open by the button, the same again and again", chooserOnly, same, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        c.ask();
        EXPECT_EQ(ConnectorProbe::pending(*connector).size(), c.waiting);
        // Back to a fresh connector for the next row.
        connector->pause();
        if (connector->state() == Connector::State::awaitingFolder) shell.answerChooser();
        waitUntilIdle();
        // Released before draining, so that work still queued on the main thread runs out here and
        // not in the next row.
        connector.reset();
        shell.drain();
        server->clearFaults();
        shell.answerLater = false;
        // Puts back the folder that a row may have erased; the next connector would otherwise open
        // its chooser in rows that expect it to run.
        settings.setText("incoming", viewer->incoming().string());
        connector = makeConnector();
        connector->finishLaunching();
    }
}

TEST_F(TransferTest, TheJournalRestoresTheSameTransferOnly) {
    const tools::Exam exam = addExam(1, 4);
    const tools::Exam other = addExam(1, 2);
    const std::vector<std::string> done{exam.instances[1].id, exam.instances[2].id};
    // Written after the connector was launched, so the journal must be read when a transfer starts
    // and not only at launch. With two of four images recorded as done, two requests remain.
    journal::write(support / "transfer.json", urlOf(exam), done);

    transfer(exam);
    EXPECT_EQ(status()["phase"], "completed");
    EXPECT_EQ(requestsFor(done[0]), 0u);
    EXPECT_EQ(requestsFor(done[1]), 0u);
    EXPECT_EQ(fileRequests().size(), 2u);
    // The restored ids were announced again to the server.
    const auto reports =
        waitForReports(exam, [&](const auto&) { return reportedIds(exam).size() == 4; });
    EXPECT_EQ(reportedIds(exam).size(), 4u);

    journal::write(support / "transfer.json", urlOf(exam), done);
    // A completed transfer removes its journal; ending in the display error keeps it for the
    // checks below.
    viewer->setDisplaying(false);
    transfer(other);
    ASSERT_TRUE(journal());
    EXPECT_EQ((*journal())["url"], urlOf(other));
    EXPECT_EQ((*journal())["delivered"].size(), 2u);  // the other transfer's own two, not these
    // The stale journal also listed two ids, so the size alone could not tell the lists apart.
    // This request shows that the other exam's image was really fetched.
    EXPECT_EQ(requestsFor(other.instances[0].id), 1u);
}

TEST_F(TransferTest, RetomarWithNothingInMemoryContinuesTheJournalsTransfer) {
    const tools::Exam exam = addExam(1, 3);
    journal::write(support / "transfer.json", urlOf(exam), {exam.instances[0].id});

    // The program restarted: the window announces the pending transfer.
    connector = makeConnector();
    // Cleared so that the text checked next can only come from finishLaunching.
    shell.status.clear();
    connector->finishLaunching();
    EXPECT_EQ(
        shell.status,
        "Há uma transferência pendente. Clique em Retomar ou solicite outro exame no sistema.");

    connector->resume();
    waitUntilIdle();
    EXPECT_EQ(status()["phase"], "completed");
    EXPECT_EQ(requestsFor(exam.instances[0].id), 0u);
    EXPECT_EQ(fileRequests().size(), 2u);

    // A journal naming a URL that is not approved is never resumed.
    journal::write(support / "transfer.json", "https://example.org/api/osirix-connector/x/manifest",
                   {});
    // The click is recorded as the phase, and nothing may follow it: the URL is refused before a
    // transfer starts, so the phase stays at "resume-clicked".
    connector->resume();
    shell.drain();
    EXPECT_FALSE(ConnectorProbe::busy(*connector));
    EXPECT_EQ(status()["phase"], "resume-clicked");
}

}  // namespace
}  // namespace pralo::test
