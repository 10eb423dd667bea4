/*
 * Lets desktop tests run the connector as a process of its own against a demo server held in the
 * test process. The pid from spawnProgram belongs to the caller, who passes it to waitForExit to
 * have the process reaped, by force if it overstays. The remaining helpers look at the results:
 * which requests reached the server, and where the program keeps its support files.
 */
#include "DesktopSupport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "AppTestSupport.hpp"
#include "app/Places.hpp"
#include "support/TempDir.hpp"

extern char** environ;

namespace pralo::test {

std::unique_ptr<tools::DemoServer> startServer(tools::DemoServerOptions options,
                                               std::optional<int> port) {
    // The port argument overwrites any port already in the options; without it the value becomes
    // 0, which asks for a free port.
    options.port = port.value_or(0);
    auto server = std::make_unique<tools::DemoServer>(options);
    server->start();
    return server;
}

pid_t spawnProgram(const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& own,
                   const std::optional<std::filesystem::path>& errors) {
    // The program's desktop notices never reach the session of whoever runs the tests.
    auto given = own;
    // try_emplace changes nothing when the caller named a bus, so a test can point the program at
    // its own.
    given.try_emplace("DBUS_SESSION_BUS_ADDRESS", noSessionBus());
    std::vector<std::string> environment;
    for (char** at = environ; *at != nullptr; ++at) {
        const std::string entry = *at;
        // Inherited entries that are overridden are left out, so a name such as HOME does not
        // appear twice with two values.
        if (!given.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [name, value] : given) environment.push_back(name + "=" + value);

    std::vector<std::string> argv{PRALO_CONNECTOR_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Pointers are taken only once both string vectors are complete, because further growth could
    // move the strings and leave the pointers dangling.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (errors)
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors->c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

int waitForExit(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, 0 means the child is still running, so the loop polls every 10 ms until its
    // status is collected.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exit status 2 gives 2, while death by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool askedFor(const tools::DemoServer& server, const tools::Exam& exam) {
    for (const auto& request : server.requests())
        if (request.path.find(exam.token) != std::string::npos) return true;
    return false;
}

std::filesystem::path programSupportFolder(const std::filesystem::path& home) {
    const std::string data = (home / ".local" / "share").string();
    // The lookup answers for two names only and reports others as unset, so the test process's own
    // environment does not sway the result.
    return app::supportFolder(
        [&](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "XDG_DATA_HOME") return data;
            if (std::string_view(name) == "HOME") return home.string();
            return std::nullopt;
        },
        home);
}

}  // namespace pralo::test
