#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include "main/Shell.hpp"
#include "platform/PostedTasks.hpp"
#include "platform/ThreadChecker.hpp"

namespace pralo::app {

class MainWindow;
class Notifier;

// The connector's host on Qt: posted tasks run on the GUI thread through its event loop, in the
// order posted; status changes go to the window, notices to the desktop's notifications. Made on
// the GUI thread.
class QtShell : public Shell {
  public:
    // Notices go over the bus at `noticeBus`; absent, the session's.
    explicit QtShell(MainWindow& window, std::optional<QString> noticeBus = std::nullopt);
    ~QtShell() override;

    void post(std::function<void()> task) override;
    void setStatusText(const std::string& text) override;
    void setProgress(double fraction) override;
    std::string portText() override;
    void chooseFolder(const std::filesystem::path& start, const std::string& message,
                      FolderAnswer answered) override;
    void bringForward() override;
    bool watched() override;
    void notify(const std::string& text, Outcome outcome) override;

  private:
    void runNext();

    MainWindow& window_;
    std::unique_ptr<Notifier> notifier_;
    std::unique_ptr<QObject> receiver_;  // lives on the GUI thread; posted tasks run there
    PostedTasks tasks_;
    ThreadChecker gui_;  // debug builds check every member but `post` runs on the GUI thread
};

}  // namespace pralo::app
