#include "AppTestSupport.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include "app/Language.hpp"

namespace pralo::test {

std::string noSessionBus() {
    static TempDir nowhere;
    return "unix:path=" + (nowhere / "no-bus").string();
}

void ensureQtApp() {
    if (QApplication::instance() != nullptr) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's own settings (the file dialog's history) and runtime files stay out of the user's.
    static TempDir qtHome;
    ::chmod(qtHome.path().c_str(), 0700);
    qputenv("XDG_CONFIG_HOME", QByteArray(qtHome.path().c_str()));
    qputenv("XDG_RUNTIME_DIR", QByteArray(qtHome.path().c_str()));
    // A session bus that is not there: no notice reaches the desktop of whoever runs the tests;
    // the tests that look at notices start a bus of their own.
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray(noSessionBus().c_str()));
    static int argc = 1;
    static char name[] = "pralo-app-test";
    static char* argv[] = {name, nullptr};
    QApplication::setOrganizationName(QStringLiteral("Pralo"));
    QApplication::setApplicationName(QStringLiteral("Pralo OsiriX"));
    auto* app = new QApplication(argc, argv);  // lives until the process ends
    QApplication::setQuitOnLastWindowClosed(false);
    app::speakPortuguese();  // as the program does
    (void)app;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

struct ChooserWatcher::State {
    Answer answer;
    QObject context;  // pending looks end with it
    int shown = 0;
    int mostAtOnce = 0;

    // Each look schedules the next before answering: an answer may spin the event loop (a
    // timer does not fire again inside its own handler), and a chooser opened meanwhile must be
    // seen and answered too.
    void look() {
        QTimer::singleShot(10, &context, [this] { look(); });
        int open = 0;
        QFileDialog* dialog = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* chooser = qobject_cast<QFileDialog*>(widget);
            if (!chooser || !chooser->isVisible()) continue;
            ++open;
            if (!chooser->property("answered").toBool()) dialog = chooser;
        }
        mostAtOnce = std::max(mostAtOnce, open);
        if (!dialog) return;
        dialog->setProperty("answered", true);
        ++shown;
        const auto choice = answer(*dialog);
        if (choice) {
            // selectFile leaves the name field alone while it has the focus, and the dialog
            // would then answer with the folder it shows: the path goes into the field itself.
            const QString path = QString::fromStdString(choice->string());
            dialog->selectFile(path);
            if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(path);
            static_cast<QDialog*>(dialog)->accept();  // QFileDialog checks the choice
        } else {
            dialog->reject();
        }
    }
};

ChooserWatcher::ChooserWatcher(Answer answer) : state_(std::make_unique<State>()) {
    state_->answer = std::move(answer);
    QTimer::singleShot(0, &state_->context, [s = state_.get()] { s->look(); });
}

ChooserWatcher::~ChooserWatcher() = default;

int ChooserWatcher::shown() const {
    return state_->shown;
}
int ChooserWatcher::mostAtOnce() const {
    return state_->mostAtOnce;
}

DesktopUser::DesktopUser() {
    std::filesystem::create_directories(home);
}

app::AppSetup DesktopUser::setup() const {
    app::AppSetup setup;
    setup.home = home;
    setup.support = support;
    setup.settingsFile = settingsFile;
    setup.applications = dir.path() / "apps";  // no viewer is ever started
    return setup;
}

std::filesystem::path DesktopUser::makeIncoming(const std::filesystem::path& parent) const {
    const auto data = parent / "Horos Data";
    std::filesystem::create_directories(data / "INCOMING.noindex");
    std::filesystem::create_directories(data / "DATABASE.noindex");
    return data / "INCOMING.noindex";
}

void DesktopUser::store(const QString& key, const QVariant& value) const {
    QSettings settings(settingsFile, QSettings::IniFormat);
    settings.setValue(key, value);
}

QVariant DesktopUser::stored(const QString& key) const {
    QSettings settings(settingsFile, QSettings::IniFormat);
    return settings.value(key);
}

}  // namespace pralo::test
