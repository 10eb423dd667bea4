// pralo-connector: the desktop program. Started with URLs while another connector of the same user
// runs, it hands them over and ends.
#include <QApplication>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "BuildConfig.hpp"
#include "app/Channel.hpp"
#include "app/CommandLine.hpp"
#include "app/ConnectorApp.hpp"
#include "app/Language.hpp"
#include "app/MainWindow.hpp"
#include "app/Places.hpp"
#include "app/QuitSignals.hpp"
#include "app/StartFailure.hpp"
#include "platform/Curl.hpp"
#include "platform/PrivateFolder.hpp"
#include "platform/SupportLog.hpp"
#include "rules/ConnectorError.hpp"

namespace {

// A log that cannot be opened stops nothing; the terminal, if anyone reads it, is told once,
// though the running connector opens it a second time.
void openLog(const std::filesystem::path& support, bool rotating) {
    static bool told = false;
    const auto opened = pralo::supportLog::open(support, rotating);
    if (!opened && !std::exchange(told, true))
        std::cerr << "pralo-connector: no diagnostics log in " << support.string() << ": "
                  << opened.error() << '\n';
}

}  // namespace

#ifdef PRALO_LOOPBACK_PORT_FROM_ENV
namespace {

// Test builds only: the port of the tests' own demo-server takes the place of 8080. False for a
// value that is not a port; nothing changes when the variable is not set.
bool takeTestLoopbackPort(pralo::ServerOrigins& origins) {
    const char* text = std::getenv("PRALO_TEST_LOOPBACK_PORT");
    if (text == nullptr) return true;
    const std::string_view value(text);
    int port = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (error != std::errc{} || end != value.data() + value.size() || port < 1 || port > 65535)
        return false;
    origins.loopbackPort = port;
    return true;
}

}  // namespace
#endif

int main(int argc, char** argv) {
    // Process-wide values first: the HTTP library's set-up and the message table.
    pralo::initCurlOnce();
    (void)pralo::messages();

    // Decided before anything else exists: --help, --version and --self-test never build the
    // application, claim the channel or reach a running connector.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (const auto status = pralo::app::answerOptions(arguments, std::cout, std::cerr))
        return *status;

#ifdef PRALO_LOOPBACK_PORT_FROM_ENV
    pralo::ServerOrigins origins = pralo::configuredOrigins();
    if (!takeTestLoopbackPort(origins)) {
        std::cerr << "pralo-connector: PRALO_TEST_LOOPBACK_PORT is not a port number\n";
        return 2;
    }
#endif

    // Set before any QApplication, including the one a failed start makes for its message.
    QApplication::setOrganizationName(QStringLiteral("Pralo"));
    QApplication::setApplicationName(QStringLiteral("Pralo OsiriX"));
    QApplication::setApplicationVersion(QString::fromUtf8(
        pralo::build::version.data(), static_cast<qsizetype>(pralo::build::version.size())));
    QApplication::setDesktopFileName(QStringLiteral("pralo-connector"));

    // Started by the browser, nobody reads standard error: a start that can neither become the
    // running connector nor hand its requests over tells the user too, and ends non-zero.
    const auto fail = [&](pralo::app::StartProblem problem, std::string detail) {
        const int status = pralo::app::reportStartFailure(
            {problem, std::move(detail), pralo::app::carriesRequest(arguments)}, argc, argv,
            std::cerr);
        pralo::supportLog::close();
        return status;
    };

    const auto env = pralo::app::processEnvironment();
    const auto home = pralo::app::homeFolder(env);
    const auto support = pralo::app::supportFolder(env, home);
    // The journal found there decides what is downloaded again, so the folder must be this
    // user's alone before anything in it is believed, or written.
    if (const auto trusted = pralo::ensurePrivateFolder(support); !trusted)
        return fail(pralo::app::StartProblem::supportFolder,
                    "the support folder " + support.string() + " " + trusted.error().why);
    // Every start writes to the log; only the running connector rotates it.
    openLog(support, false);
    pralo::supportLog::info("start: pralo-connector " + std::string(pralo::build::version) +
                            ", pid " + std::to_string(::getpid()) + ", " +
                            pralo::app::describeArguments(arguments));

    const auto channel = pralo::app::channelIn(env);
    if (!channel)
        return fail(pralo::app::StartProblem::privateFolder,
                    "no private folder for the connector's channel: " +
                        channel.error().folder.string() + ": " + channel.error().error.message());
    // Forwarded without a display: a later start needs nothing but the socket.
    auto claim = pralo::app::claimOrForward(*channel, arguments);
    if (claim.forwarded) {
        pralo::supportLog::info("start: handed over to the running connector");
        pralo::supportLog::close();
        return 0;
    }
    if (!claim.lock)
        return fail(claim.unconfirmed  ? pralo::app::StartProblem::unconfirmed
                    : claim.unanswered ? pralo::app::StartProblem::unanswered
                                       : pralo::app::StartProblem::channel,
                    claim.error);
    openLog(support, true);
    pralo::supportLog::info("start: this is the running connector");

    QApplication application(argc, argv);
    pralo::app::speakPortuguese();
    QApplication::setWindowIcon(pralo::app::connectorIcon());
    // Closing the window hides it; only "Encerrar conector" ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    pralo::app::AppSetup setup;
    setup.home = home;
    setup.support = support;
#ifdef PRALO_LOOPBACK_PORT_FROM_ENV
    setup.origins = origins;
#endif
    pralo::app::ConnectorApp app(setup);

    pralo::app::RequestServer server(
        [&app](std::vector<std::string> requests) { app.deliver(std::move(requests)); });
    if (const auto listening = server.listen(channel->socket); !listening)
        return fail(
            pralo::app::StartProblem::channel,
            "cannot listen on " + channel->socket.string() + ": " + listening.error().message());

    // Qt has taken its own options out of the arguments by now.
    std::vector<std::string> own;
    const QStringList qtArguments = QApplication::arguments();
    for (qsizetype i = 1; i < qtArguments.size(); ++i) own.push_back(qtArguments[i].toStdString());
    app.start(own);

    const pralo::app::QuitSignals quitSignals;
    QApplication::exec();
    server.close();

    // Little is tidied at exit: the journal named what was delivered as the loop ended, and
    // stays for the next start; unsent progress reports are dropped. Ending here spares the wait
    // in the connector's destructor, which lets a running transfer reach its next check first,
    // and that can take as long as a whole download. Settings are already on disk (written at
    // each change); the log's waiting lines, a repeated line's count among them, are written now:
    // _Exit runs no exit handler that would.
    pralo::supportLog::info("end: the connector was closed");
    pralo::supportLog::close();
    std::fflush(nullptr);
    std::_Exit(0);
}
