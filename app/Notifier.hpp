#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace pralo::app {

// The desktop's notifications, through the freedesktop interface (org.freedesktop.Notifications
// on the session bus): the connector shows one notice at a time, each taking the place of the
// last, and choosing it (its "default" action) runs `chosen`. Nothing waits for the notification
// service: without one, or without a session bus, nothing is shown and nothing else changes.
// Made and used on the GUI thread.
class Notifier : public QObject {
    Q_OBJECT

  public:
    // The bus at `bus`; absent, the session's. It is reached at the first notice.
    Notifier(std::optional<QString> bus, std::function<void()> chosen);
    ~Notifier() override;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // `category` is the notice's kind in the freedesktop list ("transfer.complete" ...).
    void show(const QString& text, const QString& category);

  private slots:
    void actionInvoked(uint id, const QString& action);
    void closed(uint id, uint reason);

  private:
    struct Notice {
        QString text, category;
    };
    // The bus once reached; null when there is none.
    QDBusConnection* bus();
    void sendWaiting();

    const std::optional<QString> address_;
    const std::function<void()> chosen_;
    std::optional<QDBusConnection> bus_;
    QString ownConnection_;          // the name of the connection made to `address_`, to close it
    std::optional<Notice> waiting_;  // the newest notice not sent yet
    bool sending_ = false;           // a Notify has not been answered yet
    uint shown_ = 0;                 // the service's id of our notice on screen; 0: none
};

}  // namespace pralo::app
