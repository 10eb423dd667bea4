// Runs one program with a small tmpfs on a folder, in a mount namespace of its own, and writes
// what the program left there. A test process cannot fork to do this itself: its server threads
// may hold the allocator's locks at the fork, and the child would hang on them.
//
//   tmpfs-run --folder DIR --bytes N [--mkdir NAME]... --report FILE [--lowest-free FILE]
//             -- PROGRAM ARGS...
//
// The report's first line is "exit N" ("exit -1": not started, or ended by a signal); then one
// line per file that is not a folder, anywhere under DIR, by its path relative to DIR. With
// --lowest-free, the free bytes of the tmpfs are sampled every 0.2 ms while the program runs and
// the fewest seen are written to that file (a dip this short can slip by: the tests make the
// writes that fill the disk slow). Exits 77
// when this machine allows no private mount namespace, 0 when the report was written, 2 on bad use,
// 3 on a failed set-up.
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "support/MountNamespace.hpp"
#include "support/Process.hpp"

namespace fs = std::filesystem;

namespace {

std::uint64_t freeBytes(const fs::path& folder) {
    struct statvfs disk {};
    if (::statvfs(folder.c_str(), &disk) != 0) return 0;
    return std::uint64_t{disk.f_bavail} * disk.f_frsize;
}

// Runs the program like runProgram, sampling the folder's free bytes until it ends.
int runSampling(const std::vector<std::string>& command, const fs::path& folder,
                std::uint64_t& lowest) {
    lowest = freeBytes(folder);
    const pid_t child = pralo::test::startProgram(command);
    if (child < 0) return -1;
    int status = 0;
    for (;;) {
        lowest = std::min(lowest, freeBytes(folder));
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0) return -1;
        ::usleep(200);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path folder, report, lowestFree;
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
        else if (arg == "--lowest-free")
            lowestFree = value;
        else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    if (folder.empty() || bytes == 0 || report.empty() || command.empty()) {
        std::cerr << "usage: tmpfs-run --folder DIR --bytes N [--mkdir NAME]... --report FILE "
                     "[--lowest-free FILE] -- PROGRAM ARGS...\n";
        return 2;
    }

    if (!pralo::test::enterMountNamespace()) return 77;
    if (!pralo::test::mountTmpfs(folder, bytes)) {
        std::cerr << "cannot mount a tmpfs on " << folder << "\n";
        return 3;
    }
    for (const auto& name : folders) fs::create_directories(folder / name);

    std::uint64_t lowest = 0;
    const int status = lowestFree.empty() ? pralo::test::runProgram(command)
                                          : runSampling(command, folder, lowest);
    if (!lowestFree.empty()) {
        std::ofstream sampled(lowestFree);
        sampled << lowest << "\n";
        if (!sampled) return 3;
    }
    std::ofstream out(report);
    out << "exit " << status << "\n";
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) out << fs::relative(entry.path(), folder).string() << "\n";
    out.close();
    return out ? 0 : 3;
}
