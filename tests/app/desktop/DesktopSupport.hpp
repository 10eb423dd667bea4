#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "demo-server/DemoServer.hpp"
#include "make-exam/Exam.hpp"
#include "rules/Timing.hpp"
#include "viewer-sim/ViewerSim.hpp"

namespace pralo::test {

// Time limits shrunk so that nothing in these tests waits for the product's minutes.
Timing shortTiming();

std::string percentEncoded(const std::string& text);
std::string requestFor(const std::string& manifestUrl);

// The contents of every file the viewer took into its database, and of the exam's files: equal
// when each image arrived exactly once and unchanged.
std::multiset<std::string> contentsTaken(const tools::ViewerSim& viewer);
std::multiset<std::string> contentsOf(const tools::Exam& exam);

// Whether any request the server saw names the exam's token.
bool askedFor(const tools::DemoServer& server, const tools::Exam& exam);

}  // namespace pralo::test
