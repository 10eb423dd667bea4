#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <sys/types.h>

#include <mutex>
#include <vector>

#include "support/TempDir.hpp"

namespace pralo::test {

// A D-Bus daemon of the test's own (a session bus that starts no services), ended with it.
class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const QString& address() const { return address_; }

  private:
    TempDir dir_;
    pid_t daemon_ = -1;
    QString address_;
};

// One Notify call as the service received it.
struct NotifyCall {
    QString appName;
    uint replacesId = 0;
    QString appIcon, summary, body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout = 0;
    uint answered = 0;  // the id it was given
};

// The desktop's notification service on `bus`: owns org.freedesktop.Notifications, records every
// Notify and answers it as the freedesktop interface says (a new id, or the id it replaces), and
// sends the signals the desktop sends when the user chooses or closes a notice.
class NotificationRecorder : public QDBusVirtualObject {
  public:
    explicit NotificationRecorder(const PrivateBus& bus);
    ~NotificationRecorder() override;

    std::vector<NotifyCall> calls() const;
    // The user chose `action` of the notice `id` ("default": the notice itself).
    void choose(uint id, const QString& action = QStringLiteral("default"));
    // The notice `id` left the screen (2: dismissed by the user).
    void close(uint id, uint reason = 2);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  private:
    void emitSignal(const QString& name, const QList<QVariant>& arguments);

    const QString name_;
    QDBusConnection connection_;
    mutable std::mutex lock_;  // the bus's thread records, the test reads
    std::vector<NotifyCall> calls_;
    uint lastId_ = 0;
};

}  // namespace pralo::test
