#include "app/ConnectorApp.hpp"

#include <QApplication>
#include <QFileOpenEvent>
#include <QTimer>

#include "app/MainWindow.hpp"
#include "app/QtSettings.hpp"
#include "app/QtShell.hpp"
#include "main/Preferences.hpp"

namespace pralo::app {

namespace {

// Requests the platform hands over as events (macOS opens URLs of the connector's scheme this
// way), and the re-opening of a running application whose window was closed.
class PlatformEvents : public QObject {
  public:
    explicit PlatformEvents(ConnectorApp& app) : app_(app) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::FileOpen) {
            const auto* open = static_cast<QFileOpenEvent*>(event);
            const QUrl url = open->url();
            app_.deliver({url.toString(QUrl::FullyEncoded).toStdString()});
            return true;
        }
#ifdef Q_OS_MACOS
        if (watched == qApp && event->type() == QEvent::ApplicationActivate &&
            !app_.window().isVisible() && app_.connector().launched())
            app_.window().present();
#endif
        return QObject::eventFilter(watched, event);
    }

  private:
    ConnectorApp& app_;
};

}  // namespace

ConnectorApp::ConnectorApp(const AppSetup& setup) {
    settings_ = setup.settingsFile ? std::make_unique<QtSettings>(*setup.settingsFile)
                                   : std::make_unique<QtSettings>();
    window_ = std::make_unique<MainWindow>(
        WindowActions{
            [this] { connector_->chooseFolder(); },
            [this] { connector_->resume(); },
            [this] { connector_->pause(); },
        },
        QString::fromStdString(Preferences::launchPortText(*settings_)));
    shell_ = std::make_unique<QtShell>(*window_, setup.noticeBus);

    ConnectorSetup connectorSetup;
    connectorSetup.shell = shell_.get();
    connectorSetup.settings = settings_.get();
    connectorSetup.support = setup.support;
    connectorSetup.home = setup.home;
    connectorSetup.applications = setup.applications;
    connectorSetup.timing = setup.timing;
    connectorSetup.origins = setup.origins;
    connector_ = Connector::create(connectorSetup);

    events_ = std::make_unique<PlatformEvents>(*this);
    qApp->installEventFilter(events_.get());
    // However the program is asked to end ("Encerrar conector", the platform's own quit, the
    // session's end, a signal), the journal names what was delivered before it does.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, events_.get(),
                     [this] { connector_->recordDeliveries(); });
}

ConnectorApp::~ConnectorApp() {
    qApp->removeEventFilter(events_.get());
    connector_.reset();  // waits for a running transfer, which still posts to the shell
}

void ConnectorApp::start(const std::vector<std::string>& requests) {
    deliver(requests);  // before launching has finished: the last approved one is kept
    window_->present();
    // Launching finishes once the event loop runs, as the platform would report it.
    QTimer::singleShot(0, events_.get(), [this] { connector_->finishLaunching(); });
}

void ConnectorApp::deliver(std::vector<std::string> requests) {
    connector_->open(requests);
}

}  // namespace pralo::app
