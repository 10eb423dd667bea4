#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "demo-server/DemoServer.hpp"
#include "main/Connector.hpp"
#include "make-exam/Exam.hpp"
#include "support/IncomingWatcher.hpp"
#include "support/QuickTiming.hpp"
#include "support/TempDir.hpp"
#include "support/TestShell.hpp"
#include "viewer-sim/ViewerSim.hpp"

namespace pralo::test {

// A connector with its host, a reporting server on 127.0.0.1 (a free port, which the connector's
// loopback rule is told) serving make-exam exams and a viewer stand-in whose INCOMING.noindex is
// the configured folder.
class TransferFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Writes one exam of `series` x `perSeries` instances into the server's root.
    tools::Exam addExam(int series, int perSeries, std::size_t bytes = 4096);
    std::string urlOf(const tools::Exam& exam) const { return server->manifestUrl(exam.token); }
    std::string requestOf(const tools::Exam& exam) const;
    // The transfer driver (a headless connector in a process of its own) on this fixture's
    // support folder, home, viewer and server, delivering into `incoming` (the viewer's own
    // unless told); each run adds its own arguments.
    std::vector<std::string> driverCommand(
        const std::optional<std::filesystem::path>& incoming = std::nullopt) const;
    // A connector on this fixture's folders; a second one stands for the program restarted.
    std::shared_ptr<Connector> makeConnector();

    // Runs the main thread until the transfer queue is idle again.
    void waitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Starts a transfer and runs it to its end.
    void transfer(const tools::Exam& exam);

    nlohmann::json status() const;
    std::optional<nlohmann::json> journal() const;
    // The progress bodies the server accepted for an exam, once `done` holds for them.
    std::vector<nlohmann::json> reportsOf(const tools::Exam& exam) const;
    std::vector<nlohmann::json> waitForReports(
        const tools::Exam& exam,
        const std::function<bool(const std::vector<nlohmann::json>&)>& done);
    std::set<std::string> reportedIds(const tools::Exam& exam) const;
    // Every "files/<id>" the server was asked for, in arrival order.
    std::vector<std::string> fileRequests() const;
    std::size_t requestsFor(const std::string& id) const;
    std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) const;
    // Checks every file that reaches the viewer's INCOMING.noindex against the exam's originals.
    IncomingWatcher watch(const tools::Exam& exam);

    Timing timing = quickTiming();
    bool unnamedFiles = true;    // read by makeConnector
    bool loopbackOrigin = true;  // read by makeConnector: false as in a release build
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<tools::DemoServer> server;
    std::unique_ptr<tools::ViewerSim> viewer;
    TestShell shell;
    MemorySettings settings;
    std::shared_ptr<Connector> connector;
    std::filesystem::path support;
    std::filesystem::path staging;

  private:
    int examSeed_ = 1;
};

}  // namespace pralo::test
