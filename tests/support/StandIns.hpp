#pragma once

// The viewer's stand-in as the program-level tests (desktop and browser) start it, and what it
// took: header-only, for the test programs that link the stand-ins (tools/).

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "make-exam/Exam.hpp"
#include "support/TempDir.hpp"
#include "viewer-sim/ViewerSim.hpp"

namespace pralo::test {

// A viewer-sim with its data folder in `dir`/viewer/Horos Data, on a free port, looking at its
// incoming folder every 20 ms.
inline std::unique_ptr<tools::ViewerSim> startViewer(const std::filesystem::path& dir) {
    tools::ViewerSimOptions options;
    options.dataFolder = dir / "viewer" / "Horos Data";
    options.port = 0;
    options.scanInterval = std::chrono::milliseconds(20);
    return std::make_unique<tools::ViewerSim>(options);
}

// The contents of every file the viewer took into its database, and of the exam's files: equal
// when each image arrived exactly once and unchanged.
inline std::multiset<std::string> contentsTaken(const tools::ViewerSim& viewer) {
    std::multiset<std::string> contents;
    for (const auto& file : viewer.indexedLog()) contents.insert(readFile(file.stored));
    return contents;
}

inline std::multiset<std::string> contentsOf(const tools::Exam& exam) {
    std::multiset<std::string> contents;
    for (const auto& instance : exam.instances) contents.insert(readFile(instance.file));
    return contents;
}

}  // namespace pralo::test
