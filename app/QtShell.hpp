#pragma once

#include <QObject>
#include <QSettings>

#include <functional>
#include <memory>

#include "main/Shell.hpp"
#include "platform/PostedTasks.hpp"
#include "platform/ThreadChecker.hpp"

namespace pralo::app {

class MainWindow;

// The connector's host on Qt: posted tasks run on the GUI thread through its event loop, in the
// order posted; status changes go to the window. Made on the GUI thread.
class QtShell : public Shell {
  public:
    explicit QtShell(MainWindow& window);

    void post(std::function<void()> task) override;
    void setStatusText(const std::string& text) override;
    void setProgress(double fraction) override;
    std::string portText() override;
    void chooseFolder(const std::filesystem::path& start, const std::string& message,
                      FolderAnswer answered) override;
    void bringForward() override;

  private:
    void runNext();

    MainWindow& window_;
    std::unique_ptr<QObject> receiver_;  // lives on the GUI thread; posted tasks run there
    PostedTasks tasks_;
    ThreadChecker gui_;  // debug builds check every member but `post` runs on the GUI thread
};

// "incoming" and "rpcPort" in QSettings: the platform's native per-user store of organization
// "Pralo", application "Pralo OsiriX" (on Linux $XDG_CONFIG_HOME/Pralo/Pralo OsiriX.conf), or
// an INI file of the caller's choice. Every change is written out at once: the program ends
// without tidying up.
// The user's two settings in Qt's store. The native store's folder (~/.config/Pralo) is made, or
// kept, owner-only.
class QtSettings : public Settings {
  public:
    QtSettings();
    explicit QtSettings(const QString& iniFile);

    std::optional<std::string> text(const std::string& key) override;
    void setText(const std::string& key, const std::string& value) override;
    std::optional<long long> integer(const std::string& key) override;
    void setInteger(const std::string& key, long long value) override;

  private:
    // Written at each change, owner-only like everything else the connector keeps.
    void save();

    std::unique_ptr<QSettings> store_;
};

}  // namespace pralo::app
