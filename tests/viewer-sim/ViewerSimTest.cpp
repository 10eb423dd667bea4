#include "viewer-sim/ViewerSim.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "make-exam/Exam.hpp"
#include "rules/ConnectorError.hpp"
#include "support/TempDir.hpp"
#include "support/ViewerAt.hpp"
#include "transfer/Staging.hpp"
#include "viewer/Rpc.hpp"
#include "viewer/Series.hpp"

namespace pralo::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One exam of real DICOM files and a stand-in viewer on an ephemeral port that scans often.
class ViewerSimTest : public ::testing::Test {
  protected:
    ViewerSimTest()
        : exam_(writeExams(root_ / "exams", ExamSpec{1, 2, 3, minimumInstanceBytes(), 7}).front()),
          viewer_(std::make_unique<ViewerSim>(options())) {}

    // Used again when a test restarts the viewer: the same data folder, and port 0 so that the
    // system picks a free port each time.
    ViewerSimOptions options() const {
        ViewerSimOptions options;
        options.dataFolder = root_ / "Horos Data";
        options.port = 0;
        options.scanInterval = 20ms;
        return options;
    }

    // Delivers a file the way the connector does: complete, under a hidden name, then renamed.
    void deliver(const ExamInstance& instance) const {
        // The name given at the end has neither a UUID nor a .dcm suffix, so it differs from what
        // deliveredFileName makes; the cheap index test relies on that to have the file read.
        const fs::path hidden = viewer_->incoming() / ("." + instance.id);
        fs::copy_file(instance.file, hidden);
        fs::rename(hidden, viewer_->incoming() / ("pralo-connector-" + instance.id));
    }

    std::vector<ExamInstance> displaySeries() const {
        std::vector<ExamInstance> found;
        for (const auto& instance : exam_.instances)
            if (instance.seriesUID == exam_.displaySeriesUID) found.push_back(instance);
        return found;
    }

    // The connector's viewer, asked where the stand-in listens now.
    std::unique_ptr<OsirixViewer> viewer() const { return test::viewerAt(viewer_->port()); }

    // Runs the real confirmation on a real clock, with a stop token that can never be triggered.
    // The attempts set how long it may look: 250 allow about 5 s of pauses, enough for a scan to
    // index the file, while 5 allow only about 0.1 s for the cases expected to fail.
    bool openDisplaySeries(int attempts) const {
        DisplayClock clock;
        return openSeriesOnce(*viewer(), exam_.displaySeriesUID,
                              DisplayBudget(attempts, Seconds(0.02)), clock, {});
    }

    // The order matters: exam_ is written under root_, and options() reads root_ while viewer_ is
    // being built. Destruction runs in reverse, so the viewer goes before the folder it works in.
    test::TempDir root_;
    Exam exam_;
    std::unique_ptr<ViewerSim> viewer_;
};

TEST_F(ViewerSimTest, IndexesDeliveredFilesAndShowsTheSeriesOnce) {
    EXPECT_TRUE(viewer()->ownsFolder(viewer_->incoming()));
    EXPECT_FALSE(viewer()->holds(exam_.displaySeriesUID));
    EXPECT_FALSE(viewer()->shows(exam_.displaySeriesUID));

    // The first image of the series alone is enough to open it.
    const auto first = displaySeries().front();
    deliver(first);
    EXPECT_TRUE(openDisplaySeries(250));
    EXPECT_EQ(viewer_->callCount("DisplaySeries"), 1u);
    EXPECT_EQ(viewer_->displayedSeries(), std::vector<std::string>{exam_.displaySeriesUID});
    EXPECT_TRUE(viewer()->shows(exam_.displaySeriesUID));

    // The first image is already indexed, so only the others are delivered; the wait below counts
    // all files indexed since the start, that one included.
    for (const auto& instance : exam_.instances)
        if (instance.id != first.id) deliver(instance);
    ASSERT_TRUE(viewer_->waitForIndexed(exam_.instances.size(), 10s));
    EXPECT_EQ(viewer_->seriesInstances(exam_.displaySeriesUID), displaySeries().size());
    EXPECT_TRUE(fs::is_empty(viewer_->incoming()));

    // The front image lies in the active database, the one whose INCOMING.noindex was used.
    const pugi::xml_document reply = rpc("PathToFrontDCM", {}, viewer_->port(), Seconds(1.2));
    const auto front = firstXPathString(reply, "//member[name='currentDCMPath']/value");
    ASSERT_TRUE(front.has_value());
    // What precedes the marker is the data folder: "/d/Horos Data/DATABASE.noindex/1.dcm" gives
    // "/d/Horos Data", and INCOMING.noindex is its sibling of the database.
    const auto marker = front->find("/DATABASE.noindex/");
    ASSERT_NE(marker, std::string::npos);
    EXPECT_EQ(fs::path(front->substr(0, marker)) / "INCOMING.noindex", viewer_->incoming());
    EXPECT_TRUE(fs::exists(*front));
    EXPECT_EQ(viewer()->shownFolder(), viewer_->incoming());
}

TEST_F(ViewerSimTest, SeriesNeverIndexedOrNeverDisplayed) {
    viewer_->setIndexing(false);
    deliver(displaySeries().front());
    // The series is never held, so the confirmation must end without a single DisplaySeries call.
    EXPECT_FALSE(openDisplaySeries(5));
    EXPECT_EQ(viewer_->callCount("DisplaySeries"), 0u);
    EXPECT_EQ(viewer_->indexedFiles(), 0u);
    EXPECT_FALSE(fs::is_empty(viewer_->incoming()));

    viewer_->setDisplaying(false);
    // The file delivered above still lies in the incoming folder, so switching indexing on is
    // enough to have it taken.
    viewer_->setIndexing(true);
    ASSERT_TRUE(viewer_->waitForIndexed(1, 10s));
    EXPECT_FALSE(openDisplaySeries(5));
    EXPECT_EQ(viewer_->callCount("DisplaySeries"), 1u);  // opened once, then only asked
    EXPECT_TRUE(viewer_->displayedSeries().empty());
}

TEST_F(ViewerSimTest, AlreadyShownSeriesIsNotOpenedAgain) {
    deliver(displaySeries().front());
    ASSERT_TRUE(viewer_->waitForIndexed(1, 10s));
    ASSERT_TRUE(viewer_->display(exam_.displaySeriesUID));
    EXPECT_TRUE(openDisplaySeries(5));
    EXPECT_EQ(viewer_->callCount("DisplaySeries"), 0u);
}

TEST_F(ViewerSimTest, FailuresTheConnectorMustSurvive) {
    const int port = viewer_->port();
    // True only for a ConnectorError with the code "integration". A reply or another code gives
    // false, and an exception of another type escapes and fails the test.
    const auto fails = [&](const std::string& method, const RpcParams& params = {},
                           Seconds timeout = Seconds(2)) {
        try {
            rpc(method, params, port, timeout);
            return false;
        } catch (const ConnectorError& e) {
            return e.code == "integration";
        }
    };

    viewer_->setRpcEnabled(false);
    EXPECT_TRUE(fails("GetDisplayed2DViewerSeries"));
    viewer_->setRpcEnabled(true);  // same port again
    EXPECT_FALSE(fails("GetDisplayed2DViewerSeries"));

    viewer_->setMalformedReplies(true);
    EXPECT_TRUE(fails("GetDisplayed2DViewerSeries"));
    viewer_->setMalformedReplies(false);

    viewer_->setReplyDelay(5s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(fails("GetDisplayed2DViewerSeries", {}, Seconds(0.2)));
    // The bound lies between the 0.2 s time-out and the 5 s delay, so it holds only if the
    // time-out ended the call and not the late reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    viewer_->setReplyDelay(0ms);

    // A hung viewer takes the call and never answers; once it speaks again it answers as before.
    viewer_->setSilent(true);
    EXPECT_TRUE(fails("GetDisplayed2DViewerSeries", {}, Seconds(0.2)));
    // The call was recorded although it got no answer, which tells a hung viewer from one that
    // cannot be reached.
    EXPECT_EQ(viewer_->calls().back().method, "GetDisplayed2DViewerSeries");
    viewer_->setSilent(false);
    EXPECT_FALSE(fails("GetDisplayed2DViewerSeries"));

    EXPECT_TRUE(fails("OpenDB"));  // unknown methods get a fault
    EXPECT_TRUE(fails("findObject",
                      {{"table", "Series"}, {"request", "name == 'x'"}, {"execute", "Nothing"}}));
    // The refused findObject call is recorded too, with its parameters as they were sent.
    const auto calls = viewer_->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().method, "findObject");
    EXPECT_EQ(calls.back().params.at("request"), "name == 'x'");

    // A front image of another data folder, for the active database check.
    viewer_->setFrontImage("/Volumes/Other/OsiriX Data/DATABASE.noindex/10000/1.dcm");
    const auto reply = rpc("PathToFrontDCM", {}, port, Seconds(1.2));
    EXPECT_EQ(firstXPathString(reply, "//member[name='currentDCMPath']/value"),
              "/Volumes/Other/OsiriX Data/DATABASE.noindex/10000/1.dcm");
    // The folder is worked out from the path's text alone, so the image need not exist on this
    // machine.
    EXPECT_EQ(viewer()->shownFolder(), fs::path("/Volumes/Other/OsiriX Data/INCOMING.noindex"));
}

TEST_F(ViewerSimTest, QuarantinesUnreadableFilesAndIgnoresHiddenOnes) {
    test::writeFile(viewer_->incoming() / "notes.txt", "not a DICOM file");
    fs::create_directory(viewer_->incoming() / "sub");
    // As long as a DICOM preamble and its "DICM" mark together, 128 + 4 bytes, but with zeros
    // where the mark belongs.
    test::writeFile(viewer_->incoming() / "sub" / "short", std::string(132, '\0'));
    test::writeFile(viewer_->incoming() / ".partial", "being written");
    deliver(exam_.instances.front());

    // The two are notes.txt and sub/short; the hidden file counts in neither wait.
    ASSERT_TRUE(viewer_->waitForQuarantined(2, 10s));
    ASSERT_TRUE(viewer_->waitForIndexed(1, 10s));
    EXPECT_TRUE(fs::exists(viewer_->incoming() / ".partial"));
    EXPECT_FALSE(fs::exists(viewer_->incoming() / "sub"));
    std::size_t quarantined = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(viewer_->quarantine()))
        ++quarantined;
    EXPECT_EQ(quarantined, 2u);
}

TEST_F(ViewerSimTest, KeepsItsDatabaseAcrossRestarts) {
    for (const auto& instance : exam_.instances) deliver(instance);
    ASSERT_TRUE(viewer_->waitForIndexed(exam_.instances.size(), 10s));
    // The old viewer must be gone before the new one opens the same data folder; assigning
    // straight away would build the second while the first still ran.
    viewer_.reset();
    viewer_ = std::make_unique<ViewerSim>(options());
    // Nothing is delivered again and nothing is waited for, so the count can only come from what
    // the first viewer stored.
    EXPECT_EQ(viewer_->seriesInstances(exam_.displaySeriesUID), displaySeries().size());
    EXPECT_TRUE(viewer()->holds(exam_.displaySeriesUID));
}

TEST_F(ViewerSimTest, CheapIndexTakesTheConnectorsFilesUnreadAndReadsTheRest) {
    viewer_.reset();
    ViewerSimOptions cheap = options();
    cheap.knownFiles = manifestFiles(exam_.folder / "manifest.json");
    viewer_ = std::make_unique<ViewerSim>(cheap);
    const fs::path incoming = viewer_->incoming();

    // Not DICOM at all, but named as the connector names an instance of the manifest: taken on
    // the manifest's word.
    const auto first = displaySeries().front();
    // Written outside the incoming folder and then renamed into it, so a scan cannot meet the file
    // half written.
    test::writeFile(viewer_->dataFolder() / "unread", "never parsed");
    fs::rename(viewer_->dataFolder() / "unread", incoming / deliveredFileName(first.id));
    // Anything else is read: a real file indexes, the rest is quarantined.
    deliver(exam_.instances.back());
    // Two near misses: a well-formed name whose id the manifest does not list, and a listed id
    // without the UUID. Both are read, and neither is DICOM.
    test::writeFile(incoming / deliveredFileName("0123456789abcdef0123456789ab"), "not DICOM");
    test::writeFile(incoming / ("pralo-connector-" + first.id + ".dcm"), "not DICOM");

    ASSERT_TRUE(viewer_->waitForIndexed(2, 10s));
    ASSERT_TRUE(viewer_->waitForQuarantined(2, 10s));
    EXPECT_TRUE(openDisplaySeries(250));
    const pugi::xml_document shown = rpc("GetDisplayed2DViewerSeries", {}, viewer_->port());
    EXPECT_EQ(firstXPathString(shown, "//member[name='studyInstanceUID']/value"), exam_.studyUID);
    // The exam's last instance may belong to another series, so the expected count is worked out
    // here and not fixed at 2.
    std::size_t indexed = 0;
    for (const auto& instance : displaySeries())
        if (instance.id == first.id || instance.id == exam_.instances.back().id) ++indexed;
    EXPECT_EQ(viewer_->seriesInstances(exam_.displaySeriesUID), indexed);

    // Valid JSON that holds only a version must be refused just as a missing manifest is.
    const fs::path garbled = root_ / "garbled.json";
    test::writeFile(garbled, "{\"version\": 1}");
    for (const fs::path& manifest : {root_ / "missing.json", garbled})
        EXPECT_THROW(manifestFiles(manifest), std::runtime_error) << manifest;
}

}  // namespace
}  // namespace pralo::tools
