#pragma once

#include <QSettings>
#include <QString>

#include <memory>
#include <optional>
#include <string>

#include "main/Shell.hpp"

namespace pralo::app {

// The user's two settings ("incoming" and "rpcPort") in QSettings: the platform's native per-user
// store of organization "Pralo", application "Pralo OsiriX" (on Linux
// $XDG_CONFIG_HOME/Pralo/Pralo OsiriX.conf, its folder made or kept owner-only), or an INI file of
// the caller's choice. Every change is written out at once: the program ends without tidying up.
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
