#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "main/Shell.hpp"
#include "platform/PostedTasks.hpp"
#include "platform/ThreadChecker.hpp"

namespace pralo::test {

// The host of a connector under test. The test's own thread is the "main thread": it runs the
// posted tasks while it waits in `runUntil`.
class TestShell : public Shell {
  public:
    void post(std::function<void()> task) override;
    void setStatusText(const std::string& text) override;
    void setProgress(double fraction) override;
    std::string portText() override {
        onMain();
        return port;
    }
    void chooseFolder(const std::filesystem::path& start, const std::string& message,
                      FolderAnswer answered) override;
    void bringForward() override {
        onMain();
        ++forwarded;
    }
    bool watched() override {
        onMain();
        return watching;
    }
    void notify(const std::string& text, Outcome outcome) override {
        onMain();
        notices.emplace_back(text, outcome);
    }

    // Runs posted tasks until `done()` holds (checked after each task and at least every 10 ms);
    // false when `limit` passed first.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Runs the tasks posted so far and any they post, without waiting for more.
    void drain();

    // What the window showed, in order.
    std::vector<std::string> texts;
    std::string status;
    std::optional<double> progress;
    std::vector<double> bar;  // every value the bar took, in order

    std::string port = "8080";
    std::optional<std::filesystem::path> folderAnswer;  // what the chooser answers
    bool answerLater = false;  // the chooser stays open until `answerChooser`
    void answerChooser();
    int chooserShown = 0;
    std::filesystem::path chooserStart;
    std::string chooserMessage;
    int forwarded = 0;
    bool watching = true;                                  // the user looks at the window
    std::vector<std::pair<std::string, Outcome>> notices;  // the desktop's, in order

  private:
    // Debug builds check what the connector promises its host: every member but `post` is
    // called on the thread that made the shell, the test's own.
    void onMain() const {
        PRALO_ASSERT_THREAD(main_.calledOnValidThread(), "a shell member off the main thread");
    }
    const ThreadChecker main_;
    FolderAnswer open_;  // the chooser's answer while it is open
    PostedTasks tasks_;
};

class MemorySettings : public Settings {
  public:
    std::optional<std::string> text(const std::string& key) override;
    void setText(const std::string& key, const std::string& value) override;
    std::optional<long long> integer(const std::string& key) override;
    void setInteger(const std::string& key, long long value) override;

    std::map<std::string, std::variant<std::string, long long>> values;
};

}  // namespace pralo::test
