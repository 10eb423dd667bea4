#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "demo-server/DemoServer.hpp"
#include "make-exam/Exam.hpp"
#include "rules/Timing.hpp"
#include "support/RequestUrls.hpp"
#include "support/StandIns.hpp"
#include "viewer-sim/ViewerSim.hpp"

namespace pralo::test {

// A started server on the options' host, on a free port unless the options name one; the
// connector is told that port (`loopbackOn`, or PRALO_TEST_LOOPBACK_PORT for the program).
std::unique_ptr<tools::DemoServer> startServer(tools::DemoServerOptions options,
                                               std::optional<int> port = std::nullopt);

// Starts the connector program with `arguments`, this process's environment with `own` put over
// it (and a session bus that is not there, unless `own` names one), and its standard error going
// to `errors` when given.
pid_t spawnProgram(const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& own,
                   const std::optional<std::filesystem::path>& errors = std::nullopt);
// The exit status (128 + the signal when killed by one), or -1 when the process did not end
// within `limit` (it is then killed).
int waitForExit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20));

// The support folder the program uses with `home` as its home and home/.local/share as its data
// home: that one on Linux, the user's Library on a Mac.
std::filesystem::path programSupportFolder(const std::filesystem::path& home);

// Whether any request the server saw names the exam's token.
bool askedFor(const tools::DemoServer& server, const tools::Exam& exam);

}  // namespace pralo::test
