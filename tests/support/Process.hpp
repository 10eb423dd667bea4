#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pralo::test {

// Starts a program (argv[0] is its path) with this process's environment; -1 when it cannot.
pid_t startProgram(const std::vector<std::string>& argv);
// Runs a program to its end: its exit status, or -1 when it was killed or could not start.
// `environment` ("NAME=value") is added to this process's, replacing variables of the same name.
int runProgram(const std::vector<std::string>& argv,
               const std::vector<std::string>& environment = {});

}  // namespace pralo::test
