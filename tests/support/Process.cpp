/*
 * Starts child programs through posix_spawn and, for `runProgram`, waits for them. Both entry
 * points share `spawn`, which builds the argument and environment arrays, sets up the redirections
 * and reports any failure as -1.
 */
#include "support/Process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

extern char** environ;

namespace pralo::test {

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const OutputFiles& output = {}) {
    // posix_spawn wants null-terminated arrays of non-const pointers, hence the copies. Pointers
    // are collected only once a vector is complete, since growing it could move the strings.
    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    for (auto& arg : copies) pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    std::vector<std::string> variables = environment;
    for (char** at = environ; *at != nullptr; ++at) {
        const std::string_view inherited(*at);
        // The name keeps its "=", so an own "HOME=/tmp" replaces the inherited "HOME=/root" but
        // leaves "HOMEPAGE=x" alone.
        const auto name = inherited.substr(0, inherited.find('=') + 1);
        bool replaced = false;
        for (const auto& own : environment) replaced = replaced || own.rfind(name, 0) == 0;
        if (!replaced) variables.emplace_back(inherited);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    const auto redirect = [&actions](int fd, const std::filesystem::path& file) {
        // The file is opened in the child, so this process's own streams stay as they are.
        if (!file.empty())
            ::posix_spawn_file_actions_addopen(&actions, fd, file.c_str(),
                                               O_WRONLY | O_CREAT | O_TRUNC, 0600);
    };
    redirect(STDOUT_FILENO, output.out);
    redirect(STDERR_FILENO, output.err);
    pid_t pid = -1;
    // The emptiness test must come first, as `copies[0]` does not exist for an empty argv. The
    // path is used as given, without a search through PATH.
    const bool started = !argv.empty() && posix_spawn(&pid, copies[0].c_str(), &actions, nullptr,
                                                      pointers.data(), envp.data()) == 0;
    ::posix_spawn_file_actions_destroy(&actions);
    return started ? pid : -1;
}

}  // namespace

pid_t startProgram(const std::vector<std::string>& argv) {
    // Does not wait: the caller has to reap the child with waitpid, or it remains a zombie after
    // it exits.
    return spawn(argv, {});
}

int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const OutputFiles& output) {
    const pid_t pid = spawn(argv, environment, output);
    if (pid < 0) return -1;
    int status = 0;
    // A child ended by a signal has no exit status, so it yields -1 as well.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace pralo::test
