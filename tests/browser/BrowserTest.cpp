// README's "Deploying in a hospital", followed on one machine with Debian's Chromium: the build
// installed into a scratch /usr as the package installs it, the handler set for every user with
// README's command, the example policy with the reporting site's origin put in, a fresh desktop
// user (home, runtime folder, browser profile) on a virtual screen. A click on the exam's link
// on the reporting site's page starts the connector through xdg-open without a prompt, and the
// exam reaches the viewer; the same link on a page of any other origin starts nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WebDriver.hpp"
#include "app/Places.hpp"
#include "demo-server/DemoServer.hpp"
#include "make-exam/Exam.hpp"
#include "support/Eventually.hpp"
#include "support/StandIns.hpp"
#include "support/TempDir.hpp"
#include "viewer-sim/ViewerSim.hpp"

extern char** environ;

namespace pralo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the examples name as the reporting site; README tells the administrator to replace it.
constexpr std::string_view placeholderOrigin = "https://laudos.hospital.example";

std::optional<fs::path> onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Variables of the machine's own desktop session, which would send xdg-open and the browser to
// the real user's desktop services instead of the scratch user's files.
const std::set<std::string> sessionVariables{
    "XDG_CURRENT_DESKTOP",      "XDG_SESSION_DESKTOP",      "DESKTOP_SESSION",
    "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",         "KDE_SESSION_VERSION",
    "WAYLAND_DISPLAY",          "DBUS_SESSION_BUS_ADDRESS", "BROWSER",
    "QT_QPA_PLATFORM"};

struct Spawn {
    std::vector<std::string> argv;
    std::map<std::string, std::string> environment;  // over this process's, session ones gone
    fs::path output;                                 // standard output and error; empty: ours
    int passFd = -1;                                 // given to the program as descriptor 3
};

pid_t spawn(const Spawn& what) {
    std::vector<std::string> variables;
    for (char** at = environ; *at != nullptr; ++at) {
        const std::string entry = *at;
        const std::string name = entry.substr(0, entry.find('='));
        if (!what.environment.count(name) && !sessionVariables.count(name))
            variables.push_back(entry);
    }
    for (const auto& [name, value] : what.environment) variables.push_back(name + "=" + value);
    std::vector<std::string> args = what.argv;
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!what.output.empty()) {
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, what.output.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (what.passFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, what.passFd, 3);
    pid_t pid = -1;
    const int failed =
        ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// The exit status, or -1 when it did not end within `limit` (it is then killed) or was killed.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every process whose parent is this one: those the test started, and the ones they left
// behind, since this process takes in orphans (a child subreaper).
std::vector<pid_t> children() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    }
    return pids;
}

// Processes running `program` (by the file their executable is), anywhere on the machine.
std::vector<pid_t> running(const fs::path& program) {
    std::vector<pid_t> pids;
    std::error_code ec;
    const fs::path wanted = fs::canonical(program, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        if (fs::read_symlink(entry.path() / "exe", unreadable) == wanted)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

std::string commandLineOf(pid_t pid) {
    std::string text = readFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

pid_t parentOf(pid_t pid) {
    const std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

class BrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        chromium = onPath("chromium");
        if (!chromium)
            GTEST_SKIP() << "chromium is not installed: the browser test needs Debian's chromium "
                            "and chromium-driver (scripts/bootstrap installs them)";
        chromedriver = onPath("chromedriver");
        xvfb = onPath("Xvfb");
        ASSERT_TRUE(chromedriver) << "chromium is installed but chromedriver is not "
                                     "(Debian's chromium-driver; scripts/bootstrap installs it)";
        ASSERT_TRUE(xvfb) << "Xvfb is missing (Debian's xvfb; scripts/bootstrap installs it)";
        ASSERT_TRUE(fs::is_directory("/etc/chromium"))
            << "/etc/chromium is missing: the browser reads its managed policies below it";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

        for (const auto& folder : {home, runtime, etcXdg, etcChromium / "policies" / "managed"})
            fs::create_directories(folder);
        ::chmod(runtime.c_str(), 0700);

        tools::ExamSpec spec;
        spec.seriesPerStudy = 2;
        spec.instancesPerSeries = 4;
        spec.instanceBytes = 4096;
        spec.seed = 21;
        exam = tools::writeExams(dir / "exams", spec).front();
        spec.seed = 22;
        other = tools::writeExams(dir / "exams", spec).front();

        tools::DemoServerOptions options;
        options.root = dir / "exams";
        options.port = 0;
        server = std::make_unique<tools::DemoServer>(options);
        server->start();

        viewer = startViewer(dir.path());

        user = {
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local" / "share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_CONFIG_DIRS", etcXdg.string()},
            {"XDG_DATA_DIRS", (usr / "share").string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"PATH", (usr / "bin").string() + ":" + std::getenv("PATH")},
            {"PRALO_TEST_LOOPBACK_PORT", std::to_string(server->port())},
        };
    }

    void TearDown() override {
        driver.reset();
        // The test's own processes and whatever they left: the connector xdg-open started,
        // xdg-open itself, anything the browser left behind. Each round's ends hand their
        // children to this process, for the next round.
        for (int round = 0; round < 8; ++round) {
            const auto left = children();
            if (left.empty()) break;
            for (const pid_t pid : left) ::kill(pid, SIGTERM);
            for (const pid_t pid : left) waitFor(pid, 5s);
        }
        viewer.reset();
        if (server) server->stop();
    }

    int run(std::vector<std::string> argv, const std::string& log,
            std::map<std::string, std::string> environment) {
        const pid_t pid = spawn({std::move(argv), std::move(environment), dir / log});
        return pid < 0 ? -1 : waitFor(pid, 60s);
    }

    // A virtual screen of its own, on the first free display.
    std::string startScreen() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return {};
        const pid_t pid = spawn(
            {{xvfb->string(), "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
             {},
             dir / "xvfb.log",
             ends[1]});
        ::close(ends[1]);
        std::string display;
        pollfd ready{ends[0], POLLIN, 0};
        char buffer[16];
        while (pid > 0 && display.find('\n') == std::string::npos && ::poll(&ready, 1, 20000) > 0) {
            const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
            if (got <= 0) break;
            display.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(ends[0]);
        if (display.find('\n') == std::string::npos) return {};
        return ":" + display.substr(0, display.find('\n'));
    }

    // chromedriver, in a mount namespace where the scratch folder is /etc/chromium; its port.
    // Told to choose a port, it takes a number free on one address family and then binds the
    // other, which a test beside this one may hold by then: it exits saying so, and is started
    // again.
    std::optional<int> startDriver() {
        const fs::path log = dir / "chromedriver.log";
        const std::regex started("started successfully on port ([0-9]+)");
        for (int attempt = 0; attempt < 5; ++attempt) {
            const pid_t pid = spawn({{BIND_RUN, etcChromium.string(), "/etc/chromium", "--",
                                      chromedriver->string(), "--port=0"},
                                     user,
                                     log});
            if (pid < 0) return std::nullopt;
            std::optional<int> port;
            bool ended = false;
            eventually(
                [&] {
                    std::smatch found;
                    const std::string text = readFile(log);
                    if (std::regex_search(text, found, started)) port = std::stoi(found[1]);
                    ended = !port && ::waitpid(pid, nullptr, WNOHANG) == pid;
                    return port.has_value() || ended;
                },
                20s);
            if (port || !ended || readFile(log).find("port not available") == std::string::npos)
                return port;
        }
        return std::nullopt;
    }

    TempDir dir;
    fs::path usr = dir / "usr";  // the package's /usr
    fs::path etcXdg = dir / "etc" / "xdg";
    fs::path etcChromium = dir / "etc" / "chromium";  // seen by the browser as /etc/chromium
    fs::path home = dir / "home";
    fs::path runtime = dir / "run";
    std::optional<fs::path> chromium, chromedriver, xvfb;
    std::map<std::string, std::string> user;  // the desktop user's environment
    tools::Exam exam, other;
    std::unique_ptr<tools::DemoServer> server;
    std::unique_ptr<tools::ViewerSim> viewer;
    std::unique_ptr<WebDriver> driver;
};

TEST_F(BrowserTest, OnlyTheReportingSiteStartsTheConnectorWithoutAPrompt) {
    // The package's files, where it puts them.
    ASSERT_EQ(run({CMAKE_COMMAND, "--install", PRALO_BUILD_DIR, "--prefix", usr.string()},
                  "install.log", user),
              0)
        << readFile(dir / "install.log");

    // The handler for every user: README's command with the scratch /etc/xdg.
    ASSERT_EQ(run({"/usr/bin/env", "XDG_CONFIG_HOME=" + etcXdg.string(), "xdg-mime", "default",
                   "pralo-connector.desktop", "x-scheme-handler/pralo-osirix"},
                  "xdg-mime-default.log", user),
              0)
        << readFile(dir / "xdg-mime-default.log");
    ASSERT_EQ(run({"/usr/bin/env", "xdg-mime", "query", "default", "x-scheme-handler/pralo-osirix"},
                  "xdg-mime-query.log", user),
              0);
    EXPECT_EQ(readFile(dir / "xdg-mime-query.log"), "pralo-connector.desktop\n")
        << "the user's desktop does not send pralo-osirix links to the connector";

    // The example policy, the reporting site's origin put in place of the placeholder.
    std::string policy = readFile(usr / "share" / "doc" / "pralo-connector" / "examples" /
                                  "chromium" / "pralo-connector.json");
    const std::string origin = server->origin();
    std::size_t replaced = 0;
    for (auto at = policy.find(placeholderOrigin); at != std::string::npos;
         at = policy.find(placeholderOrigin, at + origin.size()), ++replaced)
        policy.replace(at, placeholderOrigin.size(), origin);
    ASSERT_GT(replaced, 0u) << "the example policy does not name " << placeholderOrigin;
    writeFile(etcChromium / "policies" / "managed" / "pralo-connector.json", policy);

    // The connector's settings, as its first start's folder chooser leaves them.
    fs::create_directories(home / ".config" / "Pralo");
    writeFile(home / ".config" / "Pralo" / "Pralo OsiriX.conf",
              "[General]\nincoming=\"" + viewer->incoming().string() +
                  "\"\nrpcPort=" + std::to_string(viewer->port()) + "\n");

    const std::string display = startScreen();
    ASSERT_FALSE(display.empty()) << readFile(dir / "xvfb.log");
    user["DISPLAY"] = display;
    const auto driverPort = startDriver();
    ASSERT_TRUE(driverPort) << readFile(dir / "chromedriver.log");

    std::vector<std::string> arguments{"--user-data-dir=" + (dir / "profile").string(),
                                       "--no-first-run", "--no-default-browser-check",
                                       "--window-size=1024,700"};
    // Its sandbox refuses to run as root.
    if (::geteuid() == 0) arguments.emplace_back("--no-sandbox");
    driver = std::make_unique<WebDriver>(
        *driverPort, nlohmann::json{{"alwaysMatch",
                                     {{"goog:chromeOptions",
                                       {{"binary", chromium->string()}, {"args", arguments}}}}}});

    driver->navigate(server->examPageUrl(exam.token));
    driver->click("#open-exam");

    const fs::path support = app::supportFolder(
        [&](const char* name) -> std::optional<std::string> {
            if (auto found = user.find(name); found != user.end()) return found->second;
            return std::nullopt;
        },
        home);
    const auto phase = [&]() -> std::string {
        std::error_code ec;
        if (!fs::exists(support / "status.json", ec)) return {};
        const auto status =
            nlohmann::json::parse(readFile(support / "status.json"), nullptr, false);
        return status.is_object() ? status.value("phase", "") : "";
    };
    ASSERT_TRUE(eventually([&] { return phase() == "completed"; }, 40s))
        << "phase '" << phase()
        << "', connectors running: " << running(usr / "bin" / "pralo-connector").size() << "\n"
        << (fs::exists(support / "connector.log") ? readFile(support / "connector.log") : "");
    ASSERT_TRUE(viewer->waitForIndexed(exam.instances.size(), 10s));
    EXPECT_EQ(contentsTaken(*viewer), contentsOf(exam)) << "each image once, unchanged";

    // One connector, the one xdg-open started for the browser.
    const auto connectors = running(usr / "bin" / "pralo-connector");
    ASSERT_EQ(connectors.size(), 1u);
    EXPECT_NE(commandLineOf(parentOf(connectors[0])).find("xdg-open"), std::string::npos)
        << commandLineOf(parentOf(connectors[0]));

    // The same server under another name is another origin: its page's link asks first, and
    // nobody answers. A prompt holds back every later link until it is answered, so this click
    // comes last, and what it must not cause is watched for a while.
    const std::string elsewhere =
        "http://localhost:" + std::to_string(server->port()) + "/exams/" + other.token;
    driver->navigate(elsewhere);
    driver->click("#open-exam");
    const auto otherAskedFor = [&] {
        for (const auto& request : server->requests())
            if (request.path.rfind("/api/osirix-connector/" + other.token, 0) == 0) return true;
        return false;
    };
    EXPECT_FALSE(eventually(otherAskedFor, 3s)) << "a page of another origin started a transfer";
    EXPECT_TRUE(server->reports(other.token).empty());
    EXPECT_EQ(driver->currentUrl(), elsewhere);

    // It ends as a log-out ends it.
    ::kill(connectors[0], SIGTERM);
    EXPECT_TRUE(eventually([&] { return running(usr / "bin" / "pralo-connector").empty(); }, 10s));
}

// Firefox cannot be driven here (Debian ships no geckodriver). Its example must still be one
// that Firefox reads: the same reporting site as Chromium's, so README's one replacement serves
// both, and the program the package installs as the links' application.
TEST(BrowserExamples, FirefoxsPolicyAllowsWhatChromiumsDoesAndNamesTheInstalledProgram) {
    const fs::path examples = fs::path(PRALO_SOURCE_DIR) / "packaging" / "examples";
    const auto chromium =
        nlohmann::json::parse(readFile(examples / "chromium" / "pralo-connector.json"));
    const auto firefox = nlohmann::json::parse(readFile(examples / "firefox" / "policies.json"));
    const auto& policies = firefox.at("policies");
    EXPECT_EQ(policies.at("AutoLaunchProtocolsFromOrigins"),
              chromium.at("AutoLaunchProtocolsFromOrigins"));
    const auto& scheme = policies.at("Handlers").at("schemes").at("pralo-osirix");
    EXPECT_EQ(scheme.at("action"), "useHelperApp");
    EXPECT_EQ(scheme.at("ask"), false);
    EXPECT_EQ(scheme.at("handlers").at(0).at("path"), "/usr/bin/pralo-connector");
}

}  // namespace
}  // namespace pralo::test
