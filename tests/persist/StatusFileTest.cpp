/*
 * Records phases through StatusFile and parses back the JSON it leaves on disk. Each test has its
 * own TempDir and StatusFile, and looks at the result from two sides: the file through statusOf,
 * and the object's timings through StatusFileProbe. The timings are expected as soon as record
 * returns, while the file may trail behind for the image phases and is then polled. Other phases
 * are read back without waiting.
 */
#include "persist/StatusFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/Eventually.hpp"
#include "support/Probes.hpp"
#include "support/TempDir.hpp"

namespace pralo {
namespace {

using test::modeOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Reads the file anew on each call, so a value taken before a later record is stale. Text that is
// not JSON makes parse throw, which fails the test.
nlohmann::json statusOf(const StatusFile& status) {
    return nlohmann::json::parse(readFile(status.path()));
}

TEST(StatusFile, HoldsExactlyTheFiveMembers) {
    TempDir dir;
    StatusFile status(dir / "status.json", "1.1.0");
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    status.record("started");
    const auto json = statusOf(status);
    EXPECT_EQ(json.size(), 5u);
    EXPECT_EQ(json["version"], "1.1.0");
    EXPECT_EQ(json["phase"], "started");
    EXPECT_EQ(json["detail"], "");
    // The parser yields a float only for a number written with a fraction or exponent, so whole
    // seconds written as an integer fail here.
    EXPECT_TRUE(json["updatedAt"].is_number_float());
    // The second of slack admits a rounded time: with before at 100.7, a stored 100.0 passes.
    EXPECT_GE(json["updatedAt"].get<double>(), before - 1);
    ASSERT_TRUE(json["timingsMs"].is_object());
    EXPECT_EQ(json["timingsMs"].size(), 1u);
    EXPECT_TRUE(json["timingsMs"]["started"].is_number());
    EXPECT_EQ(readFile(status.path()).find('\n'), std::string::npos);
}

TEST(StatusFile, KeepsTheFirstTimeOfAPhaseAndQueuedRestartsTheClock) {
    TempDir dir;
    StatusFile status(dir / "status.json", "1.1.0");
    status.record("started");
    // Longer than the 15 ms allowed below: a clock still running from "started" would give
    // "queued" at least 20.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status.record("queued");
    auto json = statusOf(status);
    EXPECT_EQ(json["timingsMs"].size(), 1u);
    EXPECT_LT(json["timingsMs"]["queued"].get<double>(), 15.0);

    status.record("fetching-manifest");
    const double first = statusOf(status)["timingsMs"]["fetching-manifest"];
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status.record("fetching-manifest");
    status.record("error-cancelled", "");
    json = statusOf(status);
    // Exact equality is right for these doubles, as both are parsed from what should be one stored
    // number.
    EXPECT_EQ(json["timingsMs"]["fetching-manifest"].get<double>(), first);
    EXPECT_EQ(json["phase"], "error-cancelled");
    EXPECT_TRUE(json["timingsMs"].contains("error-cancelled"));
    EXPECT_EQ(json["timingsMs"].size(), 3u);

    status.record("error-download", "native-16");
    EXPECT_EQ(statusOf(status)["detail"], "native-16");
}

TEST(StatusFile, FollowsTheImagePhasesWithinAShortWindow) {
    TempDir dir;
    StatusFile status(dir / "status.json", "1.1.0");
    status.record("queued");
    const auto queuedWrite = std::filesystem::last_write_time(status.path());
    // A burst of image phases: the first may be written at once, the rest within the window.
    for (int i = 0; i < 300; ++i)
        status.record(i % 3 == 0 ? "downloading" : i % 3 == 1 ? "publishing" : "delivered");
    EXPECT_EQ(StatusFileProbe::timings(status).size(), 4u) << "timings are taken at once";
    nlohmann::json json;
    // The last index is 299, and 299 % 3 is 2, so the file must settle on "delivered".
    test::eventually([&] {
        json = statusOf(status);
        return json["phase"] == "delivered" && json["timingsMs"].size() == 4u;
    });
    EXPECT_EQ(json["phase"], "delivered");
    EXPECT_EQ(json["timingsMs"].size(), 4u);
    EXPECT_NE(std::filesystem::last_write_time(status.path()), queuedWrite);

    // Any other phase is in the file when the call returns.
    status.record("error-download", "checksum");
    json = statusOf(status);
    EXPECT_EQ(json["phase"], "error-download");
    EXPECT_EQ(json["detail"], "checksum");
}

TEST(StatusFile, EndsOwnerOnlyAndIsSilentWithoutItsFolder) {
    TempDir dir;
    const auto file = dir / "status.json";
    writeFile(file, "{}");
    // Starts with a wider mode, so 0600 afterwards cannot be inherited from the old file.
    chmod(file.c_str(), 0644);
    StatusFile status(file, "1.1.0");
    status.record("started");
    EXPECT_EQ(modeOf(file), 0600u);

    StatusFile nowhere(dir / "missing" / "status.json", "1.1.0");
    nowhere.record("started");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    EXPECT_EQ(StatusFileProbe::timings(nowhere).size(), 1u);
}

TEST(StatusFile, ConcurrentWritersAlwaysLeaveAWholeFile) {
    TempDir dir;
    StatusFile status(dir / "status.json", "1.1.0");
    status.record("queued");  // the file exists before the readers look
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) status.record(i % 2 ? "publishing" : "delivered");
        });
    for (int i = 0; i < 200; ++i) {
        // With exceptions off, a torn file gives a discarded value that is no object. A throw here
        // would destroy threads not yet joined and end the process.
        const auto json = nlohmann::json::parse(readFile(status.path()), nullptr, false);
        EXPECT_TRUE(json.is_object());
    }
    for (auto& t : writers) t.join();
    // 400 records add only "publishing" and "delivered" to "queued".
    EXPECT_EQ(StatusFileProbe::timings(status).size(), 3u);
}

}  // namespace
}  // namespace pralo
