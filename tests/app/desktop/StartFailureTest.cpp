// A start the browser made that can neither become the running connector nor hand its request
// over: the user is told in Portuguese, in a message box, and the program ends non-zero. The real
// program runs offscreen with a recorder preloaded that notes each box it shows and closes it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "DesktopSupport.hpp"
#include "support/Eventually.hpp"
#include "support/TempDir.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;

// The checks below search the box, the log and standard error for this text, so it must not occur
// there by chance.
const std::string token = "tTtTtTtTtTtTtTtTtTtTtTtTtTtTtTtTtTtTtTtTtTt";
// Built from `token`, so it has to stay below it: constants of one file are initialised in the
// order they are written.
const std::string request =
    requestFor("http://127.0.0.1:8080/api/osirix-connector/" + token + "/manifest");

// An AF_UNIX stream socket bound at `path`; listening when `backlog` is given.
int boundSocket(const std::filesystem::path& path, std::optional<int> backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this function
    // returns the descriptor.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Without listen() the name exists in the file system but a connection to it is refused, which
    // is what staleSocket relies on.
    if (backlog) {
        EXPECT_EQ(::listen(fd, *backlog), 0);
    }
    return fd;
}

// Left behind by a connector that is gone: the name is there, nobody listens.
void staleSocket(const std::filesystem::path& path) {
    ::close(boundSocket(path, std::nullopt));
}

// One user's folders and the program run with them.
struct Desk {
    // Declared first because the paths below are initialised from it; it is also destroyed last.
    TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path runtime = dir / "run";
    std::filesystem::path tmp = dir / "tmp";
    std::filesystem::path boxLog = dir / "boxes.jsonl";
    std::filesystem::path errorsFile = dir / "errors.txt";

    Desk() {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(runtime);
        std::filesystem::create_directories(tmp);
        ::chmod(runtime.c_str(), 0700);
    }

    std::filesystem::path socket() const { return runtime / "pralo-connector.socket"; }
    // Where the program keeps its files, the XDG data home on Linux, the Library on a Mac.
    std::filesystem::path support() const { return programSupportFolder(home); }
    std::filesystem::path ownTemporary() const {
        return tmp / ("pralo-connector-" + std::to_string(::geteuid()));
    }

    // `over` takes the place of what the program is otherwise given.
    pid_t spawn(const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& over = {}) const {
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        // The recorder is loaded ahead of a sanitizer's runtime.
        asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
        std::map<std::string, std::string> environment{
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local" / "share").string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"TMPDIR", tmp.string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"LD_PRELOAD", PRALO_MESSAGE_BOX_RECORDER},
            {"DYLD_INSERT_LIBRARIES", PRALO_MESSAGE_BOX_RECORDER},
            {"ASAN_OPTIONS", asan},
            {"PRALO_TEST_BOX_LOG", boxLog.string()},
        };
        for (const auto& [name, value] : over) environment[name] = value;
        return spawnProgram(arguments, environment, errorsFile);
    }

    // One JSON object per box, in the order shown. The recorder creates the file with its first
    // box, so a missing file means that none was shown. It writes the line before it clicks the
    // button, so the line is there once the program has ended.
    std::vector<nlohmann::json> boxes() const {
        std::vector<nlohmann::json> shown;
        if (!std::filesystem::exists(boxLog)) return shown;
        std::istringstream lines(readFile(boxLog));
        for (std::string line; std::getline(lines, line);)
            shown.push_back(nlohmann::json::parse(line));
        return shown;
    }
    std::string errors() const { return readFile(errorsFile); }
};

// Also serves as a marker: the loop below compares a case's text with this one to tell whether a
// log can be expected.
const std::string supportText =
    "O conector não pôde iniciar: sua pasta de dados está indisponível ou pode ser alterada por "
    "outros usuários.";
const std::string supportTodoWithRequest =
    "Contate o suporte e informe os detalhes desta mensagem. Depois, solicite o exame novamente "
    "no sistema.";

TEST(StartFailureTest, TheUserIsToldWhyAndTheStartEndsNonZero) {
    struct Case {
        const char* name;
        std::function<void(Desk&)> arrange;
        bool withRequest;
        std::string text, todo;
        std::function<std::string(const Desk&)> detail;  // part of the technical detail
    };
    // A connector that takes the message and closes without confirming it: what it received.
    std::future<std::string> silent;
    std::vector<Case> cases{
        {"the runtime folder and the one under the temporary folder are open to others",
         [](Desk& desk) {
             ::chmod(desk.runtime.c_str(), 0755);
             std::filesystem::create_directory(desk.ownTemporary());
             ::chmod(desk.ownTemporary().c_str(), 0755);
         },
         true,
         "O conector não pôde iniciar: sua pasta privada está indisponível ou acessível a "
         "outros usuários.",
         "Reinicie o computador e solicite o exame novamente no sistema. Se persistir, contate o "
         "suporte.",
         [](const Desk& desk) { return desk.ownTemporary().string() + ": Permission denied"; }},
        {"a stale socket, and a lock that cannot be taken",
         [](Desk& desk) {
             staleSocket(desk.socket());
             std::filesystem::create_directory(desk.runtime / "pralo-connector.lock");
         },
         true, "O conector não pôde se preparar para receber exames.",
         "Encerre o conector, se estiver aberto, e solicite o exame novamente no sistema. Se "
         "persistir, reinicie o computador.",
         [](const Desk& desk) {
             return "cannot lock " + (desk.runtime / "pralo-connector.lock").string() +
                    ": Is a directory";
         }},
        {"the socket's name taken by something that cannot be replaced",
         [](Desk& desk) { std::filesystem::create_directories(desk.socket() / "inside"); }, false,
         "O conector não pôde se preparar para receber exames.",
         "Encerre o conector, se estiver aberto, e abra-o novamente. Se persistir, reinicie o "
         "computador.",
         [](const Desk& desk) { return "cannot listen on " + desk.socket().string(); }},
        {"a connector that never confirms",
         [&silent](Desk& desk) {
             const int listener = boundSocket(desk.socket(), 1);
             silent = std::async(std::launch::async, [listener] {
                 pollfd waiting{listener, POLLIN, 0};
                 if (::poll(&waiting, 1, 20'000) != 1) return std::string("nobody came");
                 const int peer = ::accept(listener, nullptr, nullptr);
                 std::string received;
                 char buffer[4096];
                 while (received.find("\n\n") == std::string::npos) {
                     const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
                     if (n <= 0) break;
                     received.append(buffer, static_cast<std::size_t>(n));
                 }
                 ::close(peer);  // without "ok\n"
                 ::close(listener);
                 return received;
             });
         },
         true,
         "O pedido foi entregue ao conector já aberto, mas ele ainda não confirmou o "
         "recebimento.",
         "O exame pode chegar ao visualizador em instantes. Se não chegar, encerre o conector e "
         "solicite o exame novamente no sistema.",
         [](const Desk&) {
             return "the running connector took the requests but did not confirm them";
         }},
        // The support folder holds the journal that decides what is downloaded again: one that
        // cannot be used, or that others could have written to, stops the start.
        {"the data home is a file",
         [](Desk& desk) {
             const auto above = desk.support().parent_path();
             std::filesystem::create_directories(above.parent_path());
             writeFile(above, "not a folder");
         },
         true, supportText, supportTodoWithRequest,
         [](const Desk& desk) {
             return "the support folder " + desk.support().string() +
                    " cannot be made: Not a directory";
         }},
        {"the support folder is open to others' writes",
         [](Desk& desk) {
             std::filesystem::create_directories(desk.support());
             ::chmod(desk.support().c_str(), 0777);
         },
         false, supportText, "Contate o suporte e informe os detalhes desta mensagem.",
         [](const Desk& desk) {
             return "the support folder " + desk.support().string() +
                    " can be written by other users";
         }},
        {"the support folder is open to the group's writes",
         [](Desk& desk) {
             std::filesystem::create_directories(desk.support());
             ::chmod(desk.support().c_str(), 0770);
         },
         true, supportText, supportTodoWithRequest,
         [](const Desk& desk) {
             return "the support folder " + desk.support().string() +
                    " can be written by other users";
         }},
        {"the support folder is a link to a private one",
         [](Desk& desk) {
             std::filesystem::create_directories(desk.dir / "elsewhere");
             ::chmod((desk.dir / "elsewhere").c_str(), 0700);
             std::filesystem::create_directories(desk.support().parent_path());
             std::filesystem::create_directory_symlink(desk.dir / "elsewhere", desk.support());
         },
         true, supportText, supportTodoWithRequest,
         [](const Desk& desk) {
             return "the support folder " + desk.support().string() + " is a symbolic link";
         }},
    };
    // Only root can hand a folder to another account.
    if (::geteuid() == 0)
        cases.push_back({"the support folder belongs to another account",
                         [](Desk& desk) {
                             std::filesystem::create_directories(desk.support());
                             ::chmod(desk.support().c_str(), 0700);
                             ASSERT_EQ(::chown(desk.support().c_str(), 65534, 65534), 0);
                         },
                         true, supportText, supportTodoWithRequest,
                         [](const Desk& desk) {
                             return "the support folder " + desk.support().string() +
                                    " belongs to another user";
                         }});
    // With the temporary folder shared, the channel's fallback is in the support folder: checked
    // there like any channel folder.
    if (::geteuid() == 0)
        cases.push_back(
            {"the channel's fallback made by another account",
             [](Desk& desk) {
                 ::chmod(desk.runtime.c_str(), 0755);
                 ::chmod(desk.tmp.c_str(), 01777);
                 std::filesystem::create_directories(desk.support() / "channel");
                 ::chmod(desk.support().c_str(), 0700);
                 ::chmod((desk.support() / "channel").c_str(), 0700);
                 ASSERT_EQ(::chown((desk.support() / "channel").c_str(), 65534, 65534), 0);
             },
             true,
             "O conector não pôde iniciar: sua pasta privada está indisponível ou acessível a "
             "outros usuários.",
             "Reinicie o computador e solicite o exame novamente no sistema. Se persistir, "
             "contate o suporte.",
             [](const Desk& desk) {
                 return (desk.support() / "channel").string() + ": Permission denied";
             }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        c.arrange(desk);
        std::vector<std::string> arguments;
        if (c.withRequest) arguments.push_back(request);
        EXPECT_EQ(waitForExit(desk.spawn(arguments)), 1);

        const auto boxes = desk.boxes();
        ASSERT_EQ(boxes.size(), 1u) << desk.errors();
        const auto& box = boxes.front();
        EXPECT_EQ(box["title"], "Pralo · Conector OsiriX / Horos 1.1.0");
        EXPECT_TRUE(box["critical"]);
        EXPECT_EQ(box["text"], c.text);
        EXPECT_EQ(box["informative"], c.todo);
        // Qt's own buttons speak Portuguese too, whatever the user's locale.
        EXPECT_EQ(box["buttons"], nlohmann::json({"OK", "Mostrar detalhes..."})) << box;
        EXPECT_FALSE(std::filesystem::exists(desk.support() / "status.json"));
        // Support reads it later in the log, where there is one to write to.
        if (c.text != supportText) {
            const std::string log = readFile(desk.support() / "connector.log");
            EXPECT_NE(log.find("start failed: " + box["detail"].get<std::string>()),
                      std::string::npos)
                << log;
            EXPECT_EQ(log.find(token), std::string::npos);
        }
        EXPECT_NE(box["detail"].get<std::string>().find(c.detail(desk)), std::string::npos) << box;
        EXPECT_NE(desk.errors().find("pralo-connector: " + box["detail"].get<std::string>()),
                  std::string::npos)
            << desk.errors();
        // The request carries the exam's secret token: it is never shown nor printed.
        EXPECT_EQ(box.dump().find(token), std::string::npos);
        EXPECT_EQ(desk.errors().find(token), std::string::npos);
    }
    ASSERT_TRUE(silent.valid());
    EXPECT_EQ(silent.get(), request + "\n\n") << "the request was offered before giving up";
}

// A socket left behind by a connector that is gone does not stop the next one: it takes the name
// over, and a later start hands its request to it.
TEST(StartFailureTest, AStaleSocketIsTakenOverWithoutComplaint) {
    Desk desk;
    staleSocket(desk.socket());
    const pid_t running = desk.spawn({});
    const auto status = desk.support() / "status.json";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(status); }, 20s)) << desk.errors();

    EXPECT_EQ(waitForExit(desk.spawn({request})), 0);
    EXPECT_TRUE(desk.boxes().empty());
    ::kill(running, SIGTERM);  // ends it as its menu command does
    EXPECT_EQ(waitForExit(running), 0);
}

// A start that only hands its request over makes no application, so it needs no display: the
// browser may start it where none can be reached, and the request still reaches the running one.
TEST(StartFailureTest, AStartThatOnlyHandsItsRequestOverNeedsNoDisplay) {
    Desk desk;
    const pid_t running = desk.spawn({});
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(desk.support() / "status.json"); }, 20s))
        << desk.errors();

    // No such platform: an application made by this start would end it at once.
    EXPECT_EQ(waitForExit(desk.spawn({request}, {{"QT_QPA_PLATFORM", "no-display-here"}})), 0)
        << desk.errors();
    EXPECT_TRUE(desk.boxes().empty());
    EXPECT_NE(readFile(desk.support() / "connector.log").find("start: handed over"),
              std::string::npos);
    ::kill(running, SIGTERM);
    EXPECT_EQ(waitForExit(running), 0);
}

// Without a usable runtime folder and with the temporary folder shared, another account making
// the old fallback's name first (its own folder, or a link) stops no start: the channel is in
// the support folder, and a later start hands its request over there.
TEST(StartFailureTest, ANameTakenInTheSharedTemporaryFolderStopsNoStart) {
    Desk desk;
    ::chmod(desk.runtime.c_str(), 0755);
    ::chmod(desk.tmp.c_str(), 01777);
    if (::geteuid() == 0) {
        std::filesystem::create_directory(desk.ownTemporary());
        ::chmod(desk.ownTemporary().c_str(), 0700);
        ASSERT_EQ(::chown(desk.ownTemporary().c_str(), 65534, 65534), 0);
    } else {
        std::filesystem::create_directories(desk.dir / "theirs");
        std::filesystem::create_directory_symlink(desk.dir / "theirs", desk.ownTemporary());
    }
    const pid_t running = desk.spawn({});
    const auto socket = desk.support() / "channel" / "pralo-connector.socket";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }, 20s)) << desk.errors();
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(desk.support() / "status.json"); }, 20s));

    EXPECT_EQ(waitForExit(desk.spawn({request})), 0) << desk.errors();
    EXPECT_TRUE(desk.boxes().empty());
    EXPECT_NE(readFile(desk.support() / "connector.log").find("start: handed over"),
              std::string::npos);
    ::kill(running, SIGTERM);
    EXPECT_EQ(waitForExit(running), 0);  // SIGTERM ends it as its menu command does
}

// A connector.log that is no log of the connector's (a FIFO, a link, another name of another
// file) stops no start: the connector runs without a log, says so once on standard error, and
// the file the name stands for gets nothing.
TEST(StartFailureTest, AConnectorLogThatIsNoLogStopsNothing) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& log, const std::filesystem::path& other)>
            arrange;
        std::string why;
    };
    const std::vector<Case> cases{
        {"a FIFO", [](const auto& log, const auto&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
         "connector.log is not a regular file"},
        {"a link",
         [](const auto& log, const auto& other) { std::filesystem::create_symlink(other, log); },
         "connector.log is a symbolic link"},
        {"a hard link",
         [](const auto& log, const auto& other) { std::filesystem::create_hard_link(other, log); },
         "connector.log has another name (a hard link)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        std::filesystem::create_directories(desk.support());
        ::chmod(desk.support().c_str(), 0700);
        const auto other = desk.dir / "notes.txt";
        writeFile(other, "the user's notes\n");
        ::chmod(other.c_str(), 0644);
        c.arrange(desk.support() / "connector.log", other);

        const pid_t running = desk.spawn({});
        EXPECT_TRUE(eventually(
            [&] { return std::filesystem::exists(desk.support() / "status.json"); }, 20s))
            << desk.errors();
        ::kill(running, SIGTERM);
        EXPECT_EQ(waitForExit(running), 0);  // SIGTERM ends it as its menu command does

        EXPECT_TRUE(desk.boxes().empty());
        const std::string told = "pralo-connector: no diagnostics log in " +
                                 desk.support().string() + ": " + c.why + "\n";
        const std::string errors = desk.errors();
        const auto first = errors.find(told);
        EXPECT_NE(first, std::string::npos) << errors;
        EXPECT_EQ(errors.find("no diagnostics log", first + told.size()), std::string::npos)
            << errors;
        EXPECT_EQ(readFile(other), "the user's notes\n");
        EXPECT_EQ(modeOf(other), 0644u);
    }
}

}  // namespace
}  // namespace pralo::test
