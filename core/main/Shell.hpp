#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pralo {

// What the connector needs from the program that hosts it (the Qt window, or a test). Every
// member but `post` is called on the main thread only; the main thread is whatever runs the
// tasks given to `post`.
class Shell {
  public:
    virtual ~Shell() = default;

    // Runs `task` later on the main thread, in the order posted. Callable from any thread.
    virtual void post(std::function<void()> task) = 0;

    virtual void setStatusText(const std::string& text) = 0;
    // A fraction from 0 to 1.
    virtual void setProgress(double fraction) = 0;
    // What the user typed into the XML-RPC port field.
    virtual std::string portText() = 0;

    // Shows the folder chooser (modal to the program, folders only, one choice), starting in
    // `start`, with `message`, and returns; `answered` runs once, later or before this returns, on
    // the main thread, with the chosen folder or nothing when the user cancelled.
    using FolderAnswer = std::function<void(const std::optional<std::filesystem::path>&)>;
    virtual void chooseFolder(const std::filesystem::path& start, const std::string& message,
                              FolderAnswer answered) = 0;

    // Brings the window to the front and activates the program.
    virtual void bringForward() = 0;

    // Whether the user is looking at the window: shown, and the active one.
    virtual bool watched() = 0;
    // Tells the user `text`, the window's words for how a transfer ended, outside the window (the
    // desktop's notifications), where it reaches them in another program; each takes the place of
    // the last, and choosing it brings the window forward. Returns at once; where the desktop
    // offers no such service, nothing is shown and nothing else changes.
    enum class Outcome { completed, failed };
    virtual void notify(const std::string& text, Outcome outcome) = 0;
};

// The two per-user settings, "incoming" and "rpcPort", in the platform's settings store.
class Settings {
  public:
    virtual ~Settings() = default;

    virtual std::optional<std::string> text(const std::string& key) = 0;
    virtual void setText(const std::string& key, const std::string& value) = 0;
    virtual std::optional<long long> integer(const std::string& key) = 0;
    virtual void setInteger(const std::string& key, long long value) = 0;
};

}  // namespace pralo
