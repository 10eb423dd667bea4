#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "TransferFixture.hpp"
#include "support/Probes.hpp"
#include "support/Process.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;

class FaultMatrixTest : public TransferFixture {
  protected:
    std::size_t attempts() const { return static_cast<std::size_t>(timing.downloadAttempts); }
    void SetUp() override {
        TransferFixture::SetUp();
        timing.downloadIdle = Seconds(0.3);  // a drip slower than this stalls the download
        // A viewer that never answers would cost minutes at the product's budget. The viewer here
        // always answers and shows what it indexed, and a shown series ends the wait at once:
        // room for a loaded machine's indexing costs nothing when it is quick.
        timing.displayAttempts = 20;
        connector = makeConnector();
        connector->finishLaunching();
    }

    struct SmallDisk {
        int ran;           // tmpfs-run's exit status: 77 where no private mount namespace is had
        std::string left;  // its report: the driver's exit, then every file left on the disk
        std::uint64_t lowestFree = 0;
    };

    // A small tmpfs of `bytes` as the viewer's data folder, private to a child that runs the
    // connector (the headless driver, its downloads leaving `reserve` free) against it and then
    // lists every file left on it.
    SmallDisk onSmallDisk(const tools::Exam& exam, std::size_t bytes, std::uint64_t reserve) {
        const auto data = dir->path() / "Full Horos Data";
        const auto report = dir->path() / "left on the full disk";
        const auto lowest = dir->path() / "lowest free";
        std::filesystem::create_directories(data);
        connector.reset();
        SmallDisk disk;
        std::vector<std::string> args = {TMPFS_RUN,
                                         "--folder",
                                         data.string(),
                                         "--bytes",
                                         std::to_string(bytes),
                                         "--mkdir",
                                         "INCOMING.noindex",
                                         "--mkdir",
                                         "DATABASE.noindex",
                                         "--report",
                                         report.string(),
                                         "--lowest-free",
                                         lowest.string(),
                                         "--"};
        const auto driver = driverCommand(data / "INCOMING.noindex");
        args.insert(args.end(), driver.begin(), driver.end());
        args.insert(args.end(),
                    {"--disk-reserve", std::to_string(reserve), "--request", requestOf(exam)});
        disk.ran = runProgram(args);
        if (disk.ran == 0) {
            disk.left = readFile(report);
            disk.lowestFree = std::stoull(readFile(lowest));
        }
        return disk;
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
             EXPECT_EQ(requestsFor(exam.instances.front().id), attempts());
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
             EXPECT_EQ(requestsFor(exam.instances.front().id), attempts())
                 << "retried as a checksum is";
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

        const auto delivered = ConnectorProbe::deliveredIds(*connector);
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
    // No reserve is kept here: the disk's own end stops the writes.
    const tools::Exam exam = addExam(1, 2, 512 * 1024);
    const SmallDisk disk = onSmallDisk(exam, 256 * 1024, 0);
    if (disk.ran == 77) GTEST_SKIP() << "this machine allows no private mount namespace";
    ASSERT_EQ(disk.ran, 0);
    // The driver reports a transfer that did not complete, and no file stays on the disk.
    EXPECT_EQ(disk.left, "exit 1\n");
    EXPECT_EQ(status()["phase"], "error-download");
    EXPECT_EQ(status()["detail"], "filesystem-28");
    EXPECT_EQ(requestsFor(exam.instances.front().id), attempts());
}

// A server that sends without end and without a length fails the download as a full disk does,
// before the disk's free space drops below the reserve, and leaves nothing; with four such bodies
// at once as well. Instances that fit above the reserve are delivered.
TEST_F(FaultMatrixTest, DownloadsLeaveTheDiskItsReserve) {
    constexpr std::uint64_t reserve = 1024 * 1024;
    // The file, then blanks, chunked, far beyond the disk; slowly, so that a disk taken below the
    // reserve stays there long enough to be seen.
    const tools::Fault endless{
        .drip = Seconds(0.005), .dripPiece = 64 * 1024, .padding = std::size_t{1} << 30};
    struct DiskRow {
        const char* name;
        int instances;
        std::size_t instanceBytes;
        std::size_t endlessFrom;  // the instances from here on are answered without end
        std::string phase;
        std::string detail;
        std::size_t delivered;
    };
    const DiskRow rows[] = {
        {"a body without end or length", 2, 4096, 0, "error-download", "filesystem-28", 0},
        // The first goes alone; the four workers then take the rest at once (a worker's failure
        // reaches the status file without its detail).
        {"four of them at once", 5, 4096, 1, "error-download", "", 1},
        // Each more than a quarter of the room above the reserve, both together most of it. The
        // viewer's stand-in cannot see this disk: the run ends at the display.
        {"instances that fit above the reserve", 2, 1280 * 1024, 2, "error-display", "", 2},
    };
    for (const DiskRow& row : rows) {
        SCOPED_TRACE(row.name);
        const tools::Exam exam = addExam(1, row.instances, row.instanceBytes);
        for (std::size_t i = row.endlessFrom; i < exam.instances.size(); ++i)
            server->setInstanceFault(exam.instances[i].id, endless);
        const SmallDisk disk = onSmallDisk(exam, 4 * 1024 * 1024, reserve);
        if (disk.ran == 77) GTEST_SKIP() << "this machine allows no private mount namespace";
        ASSERT_EQ(disk.ran, 0);
        EXPECT_GE(disk.lowestFree, reserve);
        EXPECT_EQ(status()["phase"], row.phase);
        EXPECT_EQ(status()["detail"], row.detail);
        if (row.endlessFrom < exam.instances.size()) {
            EXPECT_EQ(requestsFor(exam.instances[row.endlessFrom].id), attempts())
                << "as a full disk is";
        }
        // Only delivered instances stay on the disk: nothing in the staging folder.
        std::size_t delivered = 0;
        std::istringstream left(disk.left);
        std::string line;
        std::getline(left, line);
        EXPECT_EQ(line, "exit 1");
        while (std::getline(left, line)) {
            EXPECT_EQ(line.rfind("INCOMING.noindex/pralo-connector-", 0), 0u) << line;
            ++delivered;
        }
        EXPECT_EQ(delivered, row.delivered);
        server->clearFaults();
    }
}

}  // namespace
}  // namespace pralo::test
