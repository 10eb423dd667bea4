// Runs one program with a small tmpfs on a folder, in a mount namespace of its own, and writes
// what the program left there. A test process cannot fork to do this itself: its server threads
// may hold the allocator's locks at the fork, and the child would hang on them.
//
//   tmpfs-run --folder DIR --bytes N [--mkdir NAME]... --report FILE -- PROGRAM ARGS...
//
// The report's first line is "exit N" ("exit -1": not started, or ended by a signal); then one
// line per file that is not a folder, anywhere under DIR, by its path relative to DIR. Exits 77
// when this machine allows no private mount namespace, 0 when the report was written, 2 on bad use,
// 3 on a failed set-up.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/MountNamespace.hpp"
#include "support/Process.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    fs::path folder, report;
    std::size_t bytes = 0;
    std::vector<std::string> folders, command;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << arg << "\n";
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--folder")
            folder = value;
        else if (arg == "--bytes")
            bytes = std::strtoull(value.c_str(), nullptr, 10);
        else if (arg == "--mkdir")
            folders.push_back(value);
        else if (arg == "--report")
            report = value;
        else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    if (folder.empty() || bytes == 0 || report.empty() || command.empty()) {
        std::cerr << "usage: tmpfs-run --folder DIR --bytes N [--mkdir NAME]... --report FILE -- "
                     "PROGRAM ARGS...\n";
        return 2;
    }

    if (!pralo::test::enterMountNamespace()) return 77;
    if (!pralo::test::mountTmpfs(folder, bytes)) {
        std::cerr << "cannot mount a tmpfs on " << folder << "\n";
        return 3;
    }
    for (const auto& name : folders) fs::create_directories(folder / name);

    std::ofstream out(report);
    out << "exit " << pralo::test::runProgram(command) << "\n";
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) out << fs::relative(entry.path(), folder).string() << "\n";
    out.close();
    return out ? 0 : 3;
}
