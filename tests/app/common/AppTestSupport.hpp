#pragma once

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ConnectorApp.hpp"
#include "support/TempDir.hpp"

class QFileDialog;

namespace pralo::test {

// A D-Bus address where no bus listens.
std::string noSessionBus();

// The one QApplication of a test program, made on first use, offscreen, with no session bus.
void ensureQtApp();

// Spins the event loop until `done` holds; false when `limit` passed first.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

// Handles every folder chooser that opens while it lives: `answer` decides what is chosen
// (absent: cancel). Counts the choosers and the most open at once.
class ChooserWatcher {
  public:
    using Answer = std::function<std::optional<std::filesystem::path>(QFileDialog&)>;
    explicit ChooserWatcher(Answer answer);
    ~ChooserWatcher();
    ChooserWatcher(const ChooserWatcher&) = delete;
    ChooserWatcher& operator=(const ChooserWatcher&) = delete;

    int shown() const;
    int mostAtOnce() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Folders of one desktop user: home, support folder, settings file, applications root.
struct DesktopUser {
    TempDir dir;
    std::filesystem::path home = dir.path() / "home";
    std::filesystem::path support = home / ".local" / "share" / "Pralo OsiriX";
    QString settingsFile = QString::fromStdString((dir.path() / "settings.conf").string());

    DesktopUser();
    app::AppSetup setup() const;
    // Makes "<parent>/Horos Data/INCOMING.noindex" with DATABASE.noindex beside it.
    std::filesystem::path makeIncoming(const std::filesystem::path& parent) const;
    void store(const QString& key, const QVariant& value) const;
    QVariant stored(const QString& key) const;
};

}  // namespace pralo::test
