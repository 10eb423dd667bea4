#include "support/Process.hpp"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace pralo::test {

pid_t startProgram(const std::vector<std::string>& argv) {
    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    for (auto& arg : copies) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    if (argv.empty() ||
        posix_spawn(&pid, copies[0].c_str(), nullptr, nullptr, pointers.data(), environ) != 0)
        return -1;
    return pid;
}

int runProgram(const std::vector<std::string>& argv) {
    const pid_t pid = startProgram(argv);
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace pralo::test
