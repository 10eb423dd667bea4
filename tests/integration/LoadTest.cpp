#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "TransferFixture.hpp"
#include "support/Probes.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;
using LoadTest = TransferFixture;

// ThreadSanitizer keeps shadow memory and an access history for every allocation, so under it the
// peak says more about the sanitizer than about the connector; the figure is still printed.
#if defined(__SANITIZE_THREAD__)
constexpr bool memoryMeasurable = false;
#else
constexpr bool memoryMeasurable = true;
#endif

// Peak resident memory of this process so far, in KiB.
long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(LoadTest, TenRequestsQueuedBehindALargeTransferAllRunInTurn) {
    const tools::Exam large = addExam(4, 1250, 64 * 1024);  // 5000 instances, 320 MB
    std::vector<tools::Exam> queued;
    for (int i = 0; i < 10; ++i) queued.push_back(addExam(1, 3));
    const long before = peakRssKiB();

    connector->open({requestOf(large)});
    ASSERT_TRUE(ConnectorProbe::busy(*connector));
    for (const auto& exam : queued) connector->open({requestOf(exam)});
    EXPECT_EQ(ConnectorProbe::pending(*connector).size(), 10u);

    ASSERT_TRUE(shell.runUntil(
        [&] {
            return !ConnectorProbe::busy(*connector) && ConnectorProbe::pending(*connector).empty();
        },
        std::chrono::minutes(5)));
    waitUntilIdle();
    EXPECT_EQ(status()["phase"], "completed");
    EXPECT_FALSE(ConnectorProbe::current(*connector));
    EXPECT_FALSE(journal());

    // Each ran once, in the order it arrived, and delivered everything.
    std::vector<std::string> manifests;
    for (const auto& request : server->requests())
        if (request.path.ends_with("/manifest")) manifests.push_back(request.path);
    ASSERT_EQ(manifests.size(), 11u);
    EXPECT_NE(manifests[0].find(large.token), std::string::npos);
    for (std::size_t i = 0; i < queued.size(); ++i)
        EXPECT_NE(manifests[i + 1].find(queued[i].token), std::string::npos) << i;
    EXPECT_EQ(fileRequests().size(), large.instances.size() + 30);
    for (const auto& exam : queued) {
        waitForReports(exam, [&](const auto&) { return reportedIds(exam).size() == 3; });
        EXPECT_EQ(reportedIds(exam).size(), 3u);
    }
    waitForReports(large, [&](const auto&) { return reportedIds(large).size() == 5000; });
    EXPECT_EQ(reportedIds(large).size(), 5000u);

    const long after = peakRssKiB();
    std::cout << "[ load     ] peak RSS " << before / 1024 << " MiB before, " << after / 1024
              << " MiB after 5000 + 30 instances (the stand-ins included)\n";
    // Instances never sit in memory: 320 MB went through without the peak growing by a third.
    if (memoryMeasurable) {
        EXPECT_LT(after - before, 100 * 1024);
    }
}

}  // namespace
}  // namespace pralo::test
