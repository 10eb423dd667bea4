#include "app/Notifier.hpp"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <utility>

#include "app/MainWindow.hpp"
#include "platform/SupportLog.hpp"

namespace pralo::app {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString interfaceName = service;
const QString defaultAction = QStringLiteral("default");
// The name the install gives the desktop entry and the icon in the icon theme (packaging/).
const QString installedName = QStringLiteral("pralo-connector");
// A service that does not answer costs this notice only; the next waits no longer than this.
constexpr int answerWithinMs = 5000;

QString newConnectionName() {
    static std::atomic<unsigned> made{0};
    return QStringLiteral("pralo-notices-%1").arg(++made);
}

}  // namespace

Notifier::Notifier(std::optional<QString> bus, std::function<void()> chosen)
    : address_(std::move(bus)), chosen_(std::move(chosen)) {}

Notifier::~Notifier() {
    // Our slots leave the connection here and now: a connection closes on Qt's bus thread, which
    // would otherwise still look at this object while it goes.
    if (bus_ && bus_->isConnected()) {
        bus_->disconnect(service, objectPath, interfaceName, QStringLiteral("ActionInvoked"), this,
                         SLOT(actionInvoked(uint, QString)));
        bus_->disconnect(service, objectPath, interfaceName, QStringLiteral("NotificationClosed"),
                         this, SLOT(closed(uint, uint)));
    }
    bus_.reset();
    if (!ownConnection_.isEmpty()) QDBusConnection::disconnectFromBus(ownConnection_);
}

QDBusConnection* Notifier::bus() {
    if (!bus_) {
        if (address_) {
            ownConnection_ = newConnectionName();
            bus_ = QDBusConnection::connectToBus(*address_, ownConnection_);
        } else {
            bus_ = QDBusConnection::sessionBus();
        }
        if (!bus_->isConnected()) {
            // Said once: the bus is not tried again while the connector runs.
            supportLog::warn("desktop notices off: no session bus (" +
                             bus_->lastError().name().toStdString() + ")");
            return nullptr;
        }
        // Every client hears these; `shown_` tells ours apart.
        bus_->connect(service, objectPath, interfaceName, QStringLiteral("ActionInvoked"), this,
                      SLOT(actionInvoked(uint, QString)));
        bus_->connect(service, objectPath, interfaceName, QStringLiteral("NotificationClosed"),
                      this, SLOT(closed(uint, uint)));
    }
    return bus_->isConnected() ? &*bus_ : nullptr;
}

void Notifier::show(const QString& text, const QString& category) {
    waiting_ = Notice{text, category};
    // One Notify at a time, so the next names the id the last was given and replaces it.
    if (!sending_) sendWaiting();
}

void Notifier::sendWaiting() {
    if (!waiting_) return;
    const Notice notice = *std::exchange(waiting_, std::nullopt);
    QDBusConnection* connection = bus();
    if (connection == nullptr) return;

    QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, interfaceName,
                                                       QStringLiteral("Notify"));
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), installedName},
        {QStringLiteral("category"), notice.category},
    };
    call << QGuiApplication::applicationDisplayName() << shown_ << installedName << connectorName()
         << notice.text << QStringList{defaultAction, connectorName()} << hints
         << qint32{-1};  // -1: the service's own time on screen
    sending_ = true;
    auto* watcher = new QDBusPendingCallWatcher(connection->asyncCall(call, answerWithinMs), this);
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [this](QDBusPendingCallWatcher* answered) {
            answered->deleteLater();
            sending_ = false;
            const QDBusPendingReply<uint> reply = *answered;
            if (reply.isError()) {
                supportLog::warn("desktop notice not shown: " + reply.error().name().toStdString());
            } else {
                shown_ = reply.value();
            }
            sendWaiting();
        });
}

void Notifier::actionInvoked(uint id, const QString& action) {
    if (id != 0 && id == shown_ && action == defaultAction && chosen_) chosen_();
}

void Notifier::closed(uint id, uint /*reason*/) {
    // Gone from the screen: the next notice is a new one.
    if (id == shown_) shown_ = 0;
}

}  // namespace pralo::app
