#include "support/Process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <string_view>

extern char** environ;

namespace pralo::test {

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    for (auto& arg : copies) pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    std::vector<std::string> variables = environment;
    for (char** at = environ; *at != nullptr; ++at) {
        const std::string_view inherited(*at);
        const auto name = inherited.substr(0, inherited.find('=') + 1);
        bool replaced = false;
        for (const auto& own : environment) replaced = replaced || own.rfind(name, 0) == 0;
        if (!replaced) variables.emplace_back(inherited);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (argv.empty() ||
        posix_spawn(&pid, copies[0].c_str(), nullptr, nullptr, pointers.data(), envp.data()) != 0)
        return -1;
    return pid;
}

}  // namespace

pid_t startProgram(const std::vector<std::string>& argv) {
    return spawn(argv, {});
}

int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    const pid_t pid = spawn(argv, environment);
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace pralo::test
