// Loaded into the real program by the tests (LD_PRELOAD): once the program has its QApplication,
// every message box it shows is written as one JSON line to $PRALO_TEST_BOX_LOG and then closed
// with its accepting button, as a user would. Nothing happens when that variable is unset.
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace {

void record(QMessageBox& box, const QString& log) {
    // Every button the box holds, "Show Details..." among them, as the user reads it.
    QJsonArray buttons;
    for (const QAbstractButton* button : box.findChildren<QAbstractButton*>())
        buttons.append(button->text());
    const QJsonObject shown{
        {"buttons", buttons},           {"title", box.windowTitle()},
        {"text", box.text()},           {"informative", box.informativeText()},
        {"detail", box.detailedText()}, {"critical", box.icon() == QMessageBox::Critical},
    };
    QFile file(log);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(QJsonDocument(shown).toJson(QJsonDocument::Compact) + '\n');
}

void watch() {
    const QString log = qEnvironmentVariable("PRALO_TEST_BOX_LOG");
    if (log.isEmpty()) return;
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [log] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible() || box->property("recorded").toBool()) continue;
            box->setProperty("recorded", true);
            record(*box, log);
            for (QAbstractButton* button : box->buttons()) {
                if (box->buttonRole(button) != QMessageBox::AcceptRole) continue;
                button->click();
                break;
            }
        }
    });
    timer->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(watch)
