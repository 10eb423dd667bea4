// The installed program as the desktop runs it: one connector started on its own, then
// `pralo-connector URL` from a browser hands a request over and ends. Headless, with its own
// home, settings, data and runtime folders.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QSettings>
#include <QString>

#include <nlohmann/json.hpp>
#include <thread>

#include "DesktopSupport.hpp"
#include "rules/Approval.hpp"
#include "support/Eventually.hpp"
#include "support/TempDir.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);

        tools::ExamSpec spec;
        spec.seriesPerStudy = 3;
        spec.instancesPerSeries = 5;
        spec.instanceBytes = 4096;
        spec.seed = 5;
        exam = tools::writeExams(dir / "exams", spec).front();
        spec.seed = 6;
        other = tools::writeExams(dir / "exams", spec).front();

        tools::DemoServerOptions options;
        options.root = dir / "exams";
        server = startServer(options);
        // Another loopback address on the same port: a host the connector must never fetch from.
        options.host = "127.0.0.2";
        foreign = startServer(options, server->port());

        viewer = startViewer(dir.path());

        // The settings where the program looks for them on this platform.
        QSettings settings(QString::fromStdString(settingsFile.string()), QSettings::IniFormat);
        settings.setValue("incoming", QString::fromStdString(viewer->incoming().string()));
        settings.setValue("rpcPort", viewer->port());
    }

    void TearDown() override {
        if (running > 0) {
            ::kill(running, SIGKILL);
            ::waitpid(running, nullptr, 0);
        }
        viewer.reset();
        if (foreign) foreign->stop();
        if (server) server->stop();
    }

    // Its standard error goes to `errors` when given.
    pid_t spawn(const std::vector<std::string>& arguments,
                const std::optional<std::filesystem::path>& errors = std::nullopt) {
        return spawnProgram(arguments,
                            {
                                {"HOME", home.string()},
                                {"XDG_CONFIG_HOME", (home / ".config").string()},
                                {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                                {"XDG_RUNTIME_DIR", runtime.string()},
                                {"QT_QPA_PLATFORM", "offscreen"},
                                {"PRALO_TEST_LOOPBACK_PORT", std::to_string(server->port())},
                            },
                            errors);
    }

    std::optional<nlohmann::json> statusFile() {
        std::error_code ec;
        if (!std::filesystem::exists(support / "status.json", ec)) return std::nullopt;
        return nlohmann::json::parse(readFile(support / "status.json"));
    }
    bool waitForPhase(const std::string& phase, std::chrono::seconds limit) {
        return eventually(
            [&] {
                const auto status = statusFile();
                return status && (*status)["phase"] == phase;
            },
            limit);
    }

    TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path runtime = dir / "run";
    std::filesystem::path support = programSupportFolder(home);
    std::filesystem::path settingsFile = home / ".config" / "Pralo" / "Pralo OsiriX.conf";
    tools::Exam exam, other;
    std::unique_ptr<tools::DemoServer> server, foreign;
    std::unique_ptr<tools::ViewerSim> viewer;
    pid_t running = 0;
};

TEST_F(ProgramTest, RequestFromASecondStartIsDeliveredAndRefusedOnesChangeNothing) {
    running = spawn({}, dir / "connector.err");
    ASSERT_TRUE(waitForPhase("started", 20s)) << "the connector did not start";

    // What a browser could be made to open: a foreign host, a manifest URL with a query of its
    // own, and requests whose scheme or host is not quite the connector's.
    const std::string elsewhere = "http://127.0.0.2:" + std::to_string(foreign->port()) +
                                  "/api/osirix-connector/" + other.token + "/manifest";
    const std::string otherUrl = server->manifestUrl(other.token);
    const std::vector<std::string> refused{
        requestFor(elsewhere),
        // The port it was told takes the place of 8080; it does not add to it.
        requestFor("http://127.0.0.1:8080/api/osirix-connector/" + other.token + "/manifest"),
        requestFor(otherUrl + "?x=1"),
        "pralo-osirix://downloads?url=" + percentEncoded(otherUrl),
        "pralo-osirixx://download?url=" + percentEncoded(otherUrl),
        "pralo-osirix://download?URL=" + percentEncoded(otherUrl),
    };
    // They are taken after the answer, in order, before the next start's request: that one
    // completing on its own, with nothing asked of the others, shows they changed nothing.
    EXPECT_EQ(waitForExit(spawn(refused)), 0);

    EXPECT_EQ(waitForExit(spawn({requestFor(server->manifestUrl(exam.token))})), 0);
    ASSERT_TRUE(waitForPhase("completed", 60s)) << statusFile().value_or(nullptr).dump();
    ASSERT_TRUE(viewer->waitForIndexed(exam.instances.size(), 10s));
    EXPECT_EQ(contentsTaken(*viewer), contentsOf(exam)) << "each image once, unchanged";
    // The journal goes right after "completed" is recorded.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(support / "transfer.json"); }));
    EXPECT_EQ(QSettings(QString::fromStdString(settingsFile.string()), QSettings::IniFormat)
                  .value("rpcPort")
                  .toInt(),
              viewer->port());

    EXPECT_FALSE(askedFor(*server, other));
    EXPECT_TRUE(foreign->requests().empty());
    EXPECT_TRUE(server->reports(other.token).empty());

    // Still the one connector, still running; a forwarded start never became a second one.
    EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), 0);
    ::kill(running, SIGTERM);  // ends it as its menu command does
    EXPECT_EQ(waitForExit(running), 0);
    running = 0;
    // Under a sanitizer build the program reports there.
    EXPECT_EQ(readFile(dir / "connector.err").find("Sanitizer"), std::string::npos)
        << readFile(dir / "connector.err");
}

// A line repeated until the connector is asked to end (here the same refused link, three times)
// is written once; its count is written on the way out, before the program's last line.
TEST_F(ProgramTest, ARepeatedLinesCountSurvivesTheQuit) {
    running = spawn({}, dir / "connector.err");
    ASSERT_TRUE(waitForPhase("started", 20s)) << "the connector did not start";
    const std::string refused =
        requestFor("https://192.0.2.99/api/osirix-connector/" + exam.token + "/manifest");
    EXPECT_EQ(waitForExit(spawn({refused, refused, refused})), 0);
    const std::string line = "exam " + examTag(exam.token) + ": request refused: ";
    const auto log = support / "connector.log";
    ASSERT_TRUE(eventually([&] { return readFile(log).find(line) != std::string::npos; }, 20s))
        << readFile(log);

    ::kill(running, SIGTERM);
    EXPECT_EQ(waitForExit(running), 0);
    running = 0;
    const std::string text = readFile(log);
    const auto first = text.find(line);
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "written once:\n" << text;
    const auto count = text.find("(the line before came 2 more times)", first);
    const auto end = text.find("end: the connector was closed", first);
    EXPECT_NE(count, std::string::npos) << text;
    EXPECT_LT(count, end) << text;
    EXPECT_EQ(text.find(exam.token), std::string::npos) << text;
}

// SIGTERM in the middle of a transfer, as a log-out or a shutdown sends it: the program ends as
// "Encerrar conector" ends it, the journal naming every image delivered by then (its window is
// a second); started again with the same request, it fetches none of them.
TEST_F(ProgramTest, SigtermNamesEveryImageDeliveredAndTheNextStartFetchesNoneAgain) {
    tools::Fault slow;
    slow.delay = Seconds(0.2);
    for (std::size_t i = 1; i < exam.instances.size(); ++i)
        server->setInstanceFault(exam.instances[i].id, slow);
    const auto delivered = [&] {
        std::set<std::string> ids;
        const auto idOf = [](const std::string& name) { return name.substr(16, 36); };
        for (const auto& entry : std::filesystem::directory_iterator(viewer->incoming()))
            ids.insert(idOf(entry.path().filename().string()));
        for (const auto& file : viewer->indexedLog()) ids.insert(idOf(file.name));
        return ids;
    };
    const std::string request = requestFor(server->manifestUrl(exam.token));
    running = spawn({request}, dir / "connector.err");
    ASSERT_TRUE(eventually([&] { return delivered().size() >= 4; }, 30s));
    // Images still in flight when the signal comes may arrive after the journal's last write.
    const auto before = delivered();
    ::kill(running, SIGTERM);
    EXPECT_EQ(waitForExit(running), 0) << readFile(dir / "connector.err");
    running = 0;
    ASSERT_LT(delivered().size(), exam.instances.size()) << "the transfer ended before the signal";
    const auto named = nlohmann::json::parse(readFile(support / "transfer.json"))["delivered"];
    for (const auto& id : before)
        EXPECT_NE(std::find(named.begin(), named.end(), id), named.end()) << id << " not named";

    // Started again in the same session: images still in flight at the signal arrived after the
    // journal's last write, and the record of recent deliveries names them.
    server->clearFaults();
    const std::size_t askedBefore = server->requests().size();
    running = spawn({request});
    ASSERT_TRUE(waitForPhase("completed", 60s)) << statusFile().value_or(nullptr).dump();
    const auto requests = server->requests();
    for (std::size_t i = askedBefore; i < requests.size(); ++i)
        for (const auto& id : before)
            EXPECT_EQ(requests[i].path.find("/files/" + id), std::string::npos)
                << id << " fetched again";
    ASSERT_TRUE(viewer->waitForIndexed(exam.instances.size(), 10s));
    EXPECT_EQ(contentsTaken(*viewer), contentsOf(exam)) << "each image once, unchanged";
}

}  // namespace
}  // namespace pralo::test
