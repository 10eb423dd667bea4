// pralo-connector: the desktop program. Started with URLs while another connector of the same user
// runs, it hands them over and ends.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/ConnectorApp.hpp"
#include "app/Forwarding.hpp"
#include "app/Places.hpp"
#include "app/RequestServer.hpp"
#include "platform/Curl.hpp"
#include "rules/ConnectorError.hpp"
#include "rules/SelfTest.hpp"

int main(int argc, char** argv) {
    // Process-wide values first: the HTTP library's set-up and the message table.
    pralo::initCurlOnce();
    (void)pralo::messages();

    // Decided before anything else exists: the self-test never builds the application.
    for (int i = 0; i < argc; ++i)
        if (argv[i] != nullptr && std::strcmp(argv[i], "--self-test") == 0)
            return pralo::runSelfTest(std::cout, std::cerr);

    const auto env = pralo::app::processEnvironment();
    std::error_code channelError;
    const auto channel = pralo::app::channelIn(env, channelError);
    if (!channel) {
        std::cerr << "pralo-connector: no private folder for the connector's channel: "
                  << channelError.message() << "\n";
        return 1;
    }
    // Forwarded without a display: a later start needs nothing but the socket.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto claim = pralo::app::claimOrForward(*channel, arguments);
    if (claim.forwarded) return 0;
    if (!claim.lock) {
        std::cerr << "pralo-connector: " << claim.error << "\n";
        return 1;
    }

    QApplication::setOrganizationName(QStringLiteral("Pralo"));
    QApplication::setApplicationName(QStringLiteral("Pralo OsiriX"));
    QApplication::setApplicationVersion(QStringLiteral("1.1.0"));
    QApplication::setDesktopFileName(QStringLiteral("pralo-connector"));
    QApplication application(argc, argv);
    // Closing the window hides it; only "Encerrar conector" ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    pralo::app::AppSetup setup;
    setup.home = pralo::app::homeFolder(env);
    setup.support = pralo::app::supportFolder(env, setup.home);
    pralo::app::ConnectorApp app(setup);

    pralo::app::RequestServer server(
        [&app](std::vector<std::string> requests) { app.deliver(std::move(requests)); });
    std::string listenError;
    if (!server.listen(channel->socket, listenError)) {
        std::cerr << "pralo-connector: cannot listen on " << channel->socket << ": " << listenError
                  << "\n";
        return 1;
    }

    // Qt has taken its own options out of the arguments by now.
    std::vector<std::string> own;
    const QStringList qtArguments = QApplication::arguments();
    for (qsizetype i = 1; i < qtArguments.size(); ++i) own.push_back(qtArguments[i].toStdString());
    app.start(own);

    QApplication::exec();
    server.close();

    // Nothing is flushed or tidied at exit: unsent progress reports are dropped and the journal
    // stays for the next start. Ending here also spares the wait in the connector's destructor,
    // which lets a running transfer reach its next check first, and that can take as long as a
    // whole download. Settings are already on disk (written at each change).
    std::fflush(nullptr);
    std::_Exit(0);
}
