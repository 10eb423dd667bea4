#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace pralo::app {

// The signals a desktop sends a program it wants gone (SIGTERM at log-out or shutdown, SIGHUP
// when its terminal goes, SIGINT from a terminal) end the event loop as "Encerrar conector"
// does, so the same last steps run, instead of killing the program where it stands. While it
// lives, and only one at a time.
class QuitSignals : public QObject {
  public:
    QuitSignals();
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

  private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace pralo::app
