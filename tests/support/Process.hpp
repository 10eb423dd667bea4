#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pralo::test {

// Starts a program (argv[0] is its path) with this process's environment; -1 when it cannot.
pid_t startProgram(const std::vector<std::string>& argv);
// Files that take a program's standard output and error (made or emptied); an empty path leaves
// that stream this process's.
struct OutputFiles {
    std::filesystem::path out, err;
};

// Runs a program to its end: its exit status, or -1 when it was killed or could not start.
// `environment` ("NAME=value") is added to this process's, replacing variables of the same name.
int runProgram(const std::vector<std::string>& argv,
               const std::vector<std::string>& environment = {}, const OutputFiles& output = {});

}  // namespace pralo::test
