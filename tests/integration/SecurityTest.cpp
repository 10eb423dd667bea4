/*
 * Runs whole transfers against the fixture's local server and viewer and checks what they leave
 * behind for privacy: modes of files and folders, the transfer token in status.json, and malformed
 * ids or UIDs in a manifest. Two of the tests read the results after the transfer has ended. The
 * mode test also listens to the folders while the transfer runs, because a file that was open to
 * others for a moment and tightened later would look right at the end.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "TransferFixture.hpp"
#include "support/FolderEvents.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;
using SecurityTest = TransferFixture;

// Every file or folder that appears in the watched folders, checked the moment it is seen: no
// permission for group or others, ever.
class PrivacyWatcher {
  public:
    // Both events are needed: a file made in place raises IN_CREATE, while one renamed into a
    // watched folder raises IN_MOVED_TO.
    explicit PrivacyWatcher(const std::vector<std::filesystem::path>& folders)
        : events_(
              folders, IN_CREATE | IN_MOVED_TO,
              [this](const std::filesystem::path& folder, const std::string& name, std::uint32_t) {
                  struct stat info {};
                  const auto path = folder / name;
                  if (::lstat(path.c_str(), &info) != 0) return;  // already gone
                  ++seen_;
                  // The mask keeps the group and other bits: 0600 & 077 is 0 and passes, 0644 &
                  // 077 is 044 and is recorded.
                  if ((info.st_mode & 077) != 0) wide_.push_back(path.string());
              }) {}
    // The events are stopped before wide_ is read, since the callback appends to that vector
    // without a lock.
    std::vector<std::string> stop() {
        events_.stop();
        return wide_;
    }
    int seen() const { return seen_; }

  private:
    std::atomic<int> seen_{0};
    std::vector<std::string> wide_;
    FolderEvents events_;  // last: its thread uses everything above
};

TEST_F(SecurityTest, TheConnectorsFilesAreOwnerOnlyFromTheirFirstMoment) {
    const mode_t old = ::umask(0);  // nothing may rely on a careful umask
    const tools::Exam first = addExam(1, 2);
    transfer(first);  // makes the staging folder
    ASSERT_EQ(status()["phase"], "completed");
    EXPECT_EQ(modeOf(support), 0700u);
    EXPECT_EQ(modeOf(staging), 0700u);

    const tools::Exam exam = addExam(2, 10);
    // inotify can only watch a folder that exists, which is why a first transfer had to come
    // before this point.
    PrivacyWatcher watcher({support, staging, viewer->incoming()});
    viewer->setDisplaying(false);  // ends with "display": the journal stays to be looked at
    transfer(exam);
    const auto wide = watcher.stop();
    ::umask(old);
    EXPECT_TRUE(wide.empty()) << ::testing::PrintToString(wide);
    // A watcher that saw nothing would report nothing wide either. The exam has 2 x 10 = 20
    // images, so more than 20 sightings show that it was really listening.
    EXPECT_GT(watcher.seen(), 20);
    EXPECT_EQ(modeOf(support / "transfer.json"), 0600u);
    EXPECT_EQ(modeOf(support / "status.json"), 0600u);
}

TEST_F(SecurityTest, TheTransferTokenNeverReachesTheStatusFile) {
    const tools::Exam exam = addExam(1, 3);
    tools::Fault forbidden;
    forbidden.status = 403;
    server->setInstanceFault(exam.instances[1].id, forbidden);
    transfer(exam);
    ASSERT_EQ(status()["phase"], "error-expired");
    EXPECT_EQ(readFile(support / "status.json").find(exam.token), std::string::npos);

    // This time the manifest request itself fails. Its URL contains the token, so an error text
    // that quoted the URL would give it away.
    server->setManifestFault(exam.token, forbidden);
    transfer(exam);
    EXPECT_EQ(status()["detail"], "http-403");
    EXPECT_EQ(readFile(support / "status.json").find(exam.token), std::string::npos);
}

TEST_F(SecurityTest, IdsAndUidsReachNoFileUrlOrViewerCallBeforeTheirPatternsPass) {
    const tools::Exam exam = addExam(1, 2);
    const auto original = nlohmann::json::parse(readFile(exam.folder / "manifest.json"));
    const std::pair<const char*, std::function<void(nlohmann::json&)>> hostile[] = {
        {"an id that climbs out of the folder",
         [](nlohmann::json& m) { m["instances"][1]["id"] = "../../../../etc/passwd-0123456789"; }},
        {"an id with a slash",
         [](nlohmann::json& m) { m["instances"][1]["id"] = "0123456789/abcdef0123456"; }},
        {"a display UID that breaks out of the viewer query",
         [](nlohmann::json& m) { m["displaySeriesUID"] = "1.2' OR '1'='1"; }},
        {"a series UID with markup",
         [](nlohmann::json& m) { m["instances"][0]["seriesUID"] = "1.2<x/>"; }},
    };
    // Each row spoils one field of a fresh copy of the good manifest, so the refusal can only come
    // from that field. Requests and viewer calls add up over the rows, and the empty checks hold
    // only if no earlier row got through.
    for (const auto& [name, spoil] : hostile) {
        nlohmann::json manifest = original;
        spoil(manifest);
        writeFile(exam.folder / "manifest.json", manifest.dump());
        transfer(exam);
        EXPECT_EQ(status()["detail"], "manifest-format") << name;
        EXPECT_TRUE(fileRequests().empty()) << name;
        EXPECT_TRUE(viewer->calls().empty()) << name;
    }
}

}  // namespace
}  // namespace pralo::test
