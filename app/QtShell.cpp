#include "app/QtShell.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

#include "app/MainWindow.hpp"
#include "app/Notifier.hpp"
#include "rules/WindowTexts.hpp"

namespace pralo::app {

namespace {

QString fromPath(const std::filesystem::path& path) {
    return QFile::decodeName(path.c_str());
}

std::filesystem::path toPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QEvent::Type runTaskEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// Receives the plain "run the next task" events.
class TaskReceiver : public QObject {
  public:
    explicit TaskReceiver(std::function<void()> runNext) : runNext_(std::move(runNext)) {}

    bool event(QEvent* event) override {
        if (event->type() != runTaskEvent()) return QObject::event(event);
        runNext_();
        return true;
    }

  private:
    std::function<void()> runNext_;
};

}  // namespace

QtShell::QtShell(MainWindow& window, std::optional<QString> noticeBus)
    : window_(window),
      notifier_(std::make_unique<Notifier>(std::move(noticeBus), [this] { bringForward(); })),
      receiver_(std::make_unique<TaskReceiver>([this] { runNext(); })) {}

QtShell::~QtShell() = default;

void QtShell::post(std::function<void()> task) {
    // The task goes through our own mutex-guarded queue, a hand-over a race detector can see;
    // the event carries nothing but "run the next one". Events posted to one receiver arrive
    // in the order posted, and each runs the oldest task.
    tasks_.push(std::move(task));
    QCoreApplication::postEvent(receiver_.get(), new QEvent(runTaskEvent()));
}

void QtShell::runNext() {
    PRALO_ASSERT_THREAD(gui_.calledOnValidThread(), "posted task off the GUI thread");
    tasks_.runOne();
}

void QtShell::setStatusText(const std::string& text) {
    PRALO_ASSERT_THREAD(gui_.calledOnValidThread(), "window change off the GUI thread");
    window_.setStatusText(fromUtf8(text));
}

void QtShell::setProgress(double fraction) {
    PRALO_ASSERT_THREAD(gui_.calledOnValidThread(), "window change off the GUI thread");
    window_.setProgress(fraction);
}

std::string QtShell::portText() {
    PRALO_ASSERT_THREAD(gui_.calledOnValidThread(), "window read off the GUI thread");
    return window_.portText().toStdString();
}

void QtShell::chooseFolder(const std::filesystem::path& start, const std::string& message,
                           FolderAnswer answered) {
    PRALO_ASSERT_THREAD(gui_.calledOnValidThread(), "folder chooser off the GUI thread");
    // Modal to the whole program and not attached to the window, so it shows even when the window
    // is hidden; shown without a loop of its own, so requests keep arriving through the usual one.
    auto* dialog =
        new QFileDialog(nullptr, QString::fromStdString(texts::chooserTitle), fromPath(start));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("folderChooser"));
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
#ifdef Q_OS_MACOS
    dialog->setWindowTitle(fromUtf8(message));  // the system's panel has no room of our own
#else
    // Qt's own dialog, which can carry the message under its controls.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
        auto* text = new QLabel(fromUtf8(message), dialog);
        text->setObjectName(QStringLiteral("chooserMessage"));
        text->setWordWrap(true);
        grid->addWidget(text, grid->rowCount(), 0, 1, grid->columnCount());
    }
#endif
    QObject::connect(
        dialog, &QDialog::finished, receiver_.get(),
        [dialog, answered = std::move(answered)](int answer) {
            const QStringList chosen = dialog->selectedFiles();
            if (answer != QDialog::Accepted || chosen.size() != 1 || chosen.front().isEmpty()) {
                answered(std::nullopt);
            } else {
                answered(toPath(chosen.front()));
            }
        });
    dialog->show();
}

void QtShell::bringForward() {
    PRALO_ASSERT_THREAD(gui_.calledOnValidThread(), "window change off the GUI thread");
    window_.present();
}

bool QtShell::watched() {
    PRALO_ASSERT_THREAD(gui_.calledOnValidThread(), "window read off the GUI thread");
    return window_.isVisible() && !window_.isMinimized() && window_.isActiveWindow();
}

void QtShell::notify(const std::string& text, Outcome outcome) {
    PRALO_ASSERT_THREAD(gui_.calledOnValidThread(), "desktop notice off the GUI thread");
    notifier_->show(fromUtf8(text), outcome == Outcome::failed
                                        ? QStringLiteral("transfer.error")
                                        : QStringLiteral("transfer.complete"));
}

}  // namespace pralo::app
