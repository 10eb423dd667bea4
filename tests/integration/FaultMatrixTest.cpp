#include <gtest/gtest.h>

#include <functional>

#include "TransferFixture.hpp"
#include "support/Process.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;

class FaultMatrixTest : public TransferFixture {
  protected:
    void SetUp() override {
        TransferFixture::SetUp();
        timing.downloadIdle = Seconds(0.3);  // a drip slower than this stalls the download
        timing.displayAttempts = 3;  // a viewer that never answers costs seconds, not minutes
        connector = makeConnector();
        connector->finishLaunching();
    }
};

struct Row {
    const char* name;
    std::function<void(tools::DemoServer&, const tools::Exam&)> arrange;
    std::string phase;
    std::string detail;
    std::function<void(const tools::Exam&)> also;  // row-specific checks
};

// One fault for each proof a transfer makes (the body complete, its digest, the header fields, the
// marker, the identity), and a retry that succeeds, end to end. Every other fault of an answer is
// the transport's table (net/DownloadTest); the viewer's replies are the XML-RPC client's tests.
TEST_F(FaultMatrixTest, EachProofFailingEndsWithItsCodeAndNothingUnprovenInTheViewer) {
    const auto onFirst = [](tools::Fault fault) {
        return [fault](tools::DemoServer& server, const tools::Exam& exam) {
            server.setInstanceFault(exam.instances.front().id, fault);
        };
    };
    const Row rows[] = {
        {"connection closed mid-body under a correct Content-Length", onFirst({.closeAfter = 3000}),
         "error-download", "download-network-18", nullptr},
        {"a complete answer of only part of the file", onFirst({.truncateTo = 3000}),
         "error-download", "checksum", nullptr},
        {"wrong content type", onFirst({.contentType = "text/plain"}), "error-download",
         "download-http-200", nullptr},
        {"not DICOM", onFirst({.notDicom = true}), "error-download", "dicom-header", nullptr},
        {"500 twice, then the third attempt delivers", onFirst({.status = 500, .failFirst = 2}),
         "completed", "",
         [this](const tools::Exam& exam) {
             EXPECT_EQ(requestsFor(exam.instances.front().id), 3u);
         }},
        // Each bytes-proven and digest-matching, but not the instance the manifest names.
        {"another instance of the series under the id",
         [](tools::DemoServer& server, const tools::Exam& exam) {
             server.setInstanceFault(exam.instances.front().id, {.fileOf = exam.instances[1].id});
         },
         "error-download", "dicom-identity", nullptr},
        {"an instance of another series under the id",
         [](tools::DemoServer& server, const tools::Exam& exam) {
             server.setInstanceFault(exam.instances.front().id,
                                     {.fileOf = exam.instances.back().id});
         },
         "error-download", "dicom-identity",
         [this](const tools::Exam& exam) {
             EXPECT_EQ(requestsFor(exam.instances.front().id), 3u) << "retried as a checksum is";
         }},
        {"an instance of another study under the id",
         [this](tools::DemoServer& server, const tools::Exam& exam) {
             const tools::Exam other = addExam(1, 1);
             const std::string foreign = other.instances.front().id;
             std::filesystem::copy_file(other.instances.front().file,
                                        exam.folder / "files" / foreign);
             server.setInstanceFault(exam.instances.front().id, {.fileOf = foreign});
         },
         "error-download", "dicom-identity", nullptr},
        {"a header cut short, served with its own digest",
         [](tools::DemoServer&, const tools::Exam& exam) {
             const auto file = exam.instances.front().file;
             std::filesystem::resize_file(file, 200);
         },
         "error-download", "dicom-identity", nullptr},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const tools::Exam exam = addExam(2, 6);
        row.arrange(*server, exam);
        IncomingWatcher watcher = watch(exam);
        transfer(exam);
        viewer->waitForIndexed(viewer->indexedFiles() + filesIn(viewer->incoming()).size(), 5s);
        const auto violations = watcher.stop();
        EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);

        EXPECT_EQ(status()["phase"], row.phase);
        EXPECT_EQ(status()["detail"], row.detail);
        EXPECT_TRUE(filesIn(staging).empty()) << "a part file survived";

        const auto delivered = connector->deliveredIds();
        const std::set<std::string> deliveredSet(delivered.begin(), delivered.end());
        EXPECT_EQ(watcher.filesSeen(), deliveredSet.size()) << "one proven file per delivered id";
        if (row.phase == "completed") {
            EXPECT_FALSE(journal());
        } else {
            ASSERT_TRUE(journal());
            std::set<std::string> journaled;
            const auto written = *journal();
            for (const auto& id : written["delivered"]) journaled.insert(id.get<std::string>());
            EXPECT_EQ(journaled, deliveredSet) << "the journal names exactly what was delivered";
        }
        const std::string code = row.phase == "completed" ? "" : row.phase.substr(6);
        waitForReports(exam, [&](const auto& reports) {
            bool error = code.empty();
            for (const auto& r : reports) error = error || r["error"] == code;
            return error && reportedIds(exam) == deliveredSet;
        });
        EXPECT_EQ(reportedIds(exam), deliveredSet);
        if (!code.empty()) {
            const auto reports = reportsOf(exam);
            EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                                    [&](const auto& r) { return r["error"] == code; }));
        }
        if (row.also) row.also(exam);

        server->clearFaults();
    }
}

TEST_F(FaultMatrixTest, AFullDiskFailsTheDownloadAndLeavesNothingBehind) {
    // A small tmpfs as the viewer's data folder, private to a child that runs the connector (the
    // headless driver) against it and then lists every file left on it.
    const tools::Exam exam = addExam(1, 2, 512 * 1024);
    const auto data = dir->path() / "Full Horos Data";
    const auto report = dir->path() / "left on the full disk";
    std::filesystem::create_directories(data);
    connector.reset();
    const int ran = runProgram({TMPFS_RUN,
                                "--folder",
                                data.string(),
                                "--bytes",
                                std::to_string(256 * 1024),
                                "--mkdir",
                                "INCOMING.noindex",
                                "--mkdir",
                                "DATABASE.noindex",
                                "--report",
                                report.string(),
                                "--",
                                TRANSFER_DRIVER,
                                "--support",
                                support.string(),
                                "--incoming",
                                (data / "INCOMING.noindex").string(),
                                "--home",
                                (dir->path() / "home").string(),
                                "--port",
                                std::to_string(viewer->port()),
                                "--loopback-port",
                                std::to_string(server->port()),
                                "--request",
                                requestOf(exam)});
    if (ran == 77) GTEST_SKIP() << "this machine allows no private mount namespace";
    ASSERT_EQ(ran, 0);
    // The driver reports a transfer that did not complete, and no file stays on the disk.
    EXPECT_EQ(readFile(report), "exit 1\n");
    EXPECT_EQ(status()["phase"], "error-download");
    EXPECT_EQ(status()["detail"], "filesystem-28");
    EXPECT_EQ(requestsFor(exam.instances.front().id), 3u);
}

}  // namespace
}  // namespace pralo::test
