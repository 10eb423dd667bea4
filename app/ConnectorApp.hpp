#pragma once

#include <QObject>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/Connector.hpp"

namespace pralo::app {

class MainWindow;
class QtShell;
class QtSettings;

struct AppSetup {
    std::filesystem::path home;
    std::filesystem::path support;
    std::optional<QString> settingsFile;  // absent: the platform's native settings store
    std::optional<QString> noticeBus;     // the desktop notices' bus; absent: the session's
    std::filesystem::path applications = "/";
    Timing timing{};
    ServerOrigins origins = configuredOrigins();
};

// The desktop program around the one Connector: the window and its buttons, the Qt shell and
// settings, and the entry for requests however they arrive (own command line, a later start,
// the platform's open-URL event). Holds no transfer logic of its own. Needs a QApplication.
class ConnectorApp {
  public:
    explicit ConnectorApp(const AppSetup& setup);
    ~ConnectorApp();
    ConnectorApp(const ConnectorApp&) = delete;
    ConnectorApp& operator=(const ConnectorApp&) = delete;

    // Shows the window and finishes launching once the event loop runs; `requests` (the
    // program's own arguments) are taken first, so one of them starts once launching is done.
    void start(const std::vector<std::string>& requests);
    // Requests from any source, on the main thread (while the folder chooser is open, the
    // connector keeps them until it closes).
    void deliver(std::vector<std::string> requests);

    MainWindow& window() { return *window_; }
    Connector& connector() { return *connector_; }

  private:
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<QtShell> shell_;
    std::unique_ptr<QtSettings> settings_;
    std::unique_ptr<QObject> events_;
    // Last, so it goes first: a transfer still running uses the shell until it has ended.
    std::shared_ptr<Connector> connector_;
};

}  // namespace pralo::app
