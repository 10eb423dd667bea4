/*
 * Builds the connector's single fixed-size window and keeps it up to date. The constructor creates
 * the widgets and wires the three buttons to the callbacks in `actions_` and the menu command to
 * the application's quit. After that the setters only write to the status label and the progress
 * bar, and `portText` reads the field back. `present` can be called repeatedly and centres the
 * window on the first call alone. The name, title and icon functions stand apart from the window,
 * so other code can use them too.
 */
#include "app/MainWindow.hpp"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>

#include <cmath>

#include "main/Connector.hpp"

namespace pralo::app {

namespace {

// Frames are laid out with the origin at the bottom-left corner of the content area and y
// growing upward, as the layout was drawn; Qt counts y from the top.
QRect frame(int x, int y, int width, int height) {
    // The status label, `frame(24, 150, 532, 92)`, gets the top edge 285 - 150 - 92 = 43.
    return {x, MainWindow::contentHeight - y - height, width, height};
}

}  // namespace

QString connectorName() {
    return QString::fromUtf8("Pralo · Conector OsiriX / Horos");
}

QString connectorTitle() {
    return connectorName() + QLatin1Char(' ') +
           QString::fromUtf8(build::version.data(), static_cast<qsizetype>(build::version.size()));
}

QIcon connectorIcon() {
    // Drawn here rather than left to Qt's SVG icon plugin, which a system may lack.
    QSvgRenderer renderer(QStringLiteral(":/pralo/pralo-connector.svg"));
    QIcon icon;
    // An SVG that cannot be loaded gives a null icon, not an error.
    if (!renderer.isValid()) return icon;
    for (const int side : {16, 24, 32, 48, 64, 128, 256}) {
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialised pixels, so it is cleared before the drawing is laid
        // over it.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        // Painting has to end before the image is turned into a pixmap.
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

MainWindow::MainWindow(WindowActions actions, const QString& portText)
    : actions_(std::move(actions)) {
    setWindowTitle(connectorTitle());
    // CustomizeWindowHint switches off the default title bar hints, so just those listed here
    // apply; there is no maximise button, in keeping with the fixed size.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);

    content_ = new QWidget(this);
    content_->setFixedSize(contentWidth, contentHeight);
    setCentralWidget(content_);

    label_ = new QLabel(QStringLiteral("Pronto para receber exames do sistema."), content_);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label_->setGeometry(frame(24, 150, 532, 92));

    progress_ = new QProgressBar(content_);
    progress_->setRange(0, progressSteps);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setGeometry(frame(24, 120, 532, 18));

    caption_ = new QLabel(QStringLiteral("Porta XML-RPC:"), content_);
    caption_->setGeometry(frame(24, 80, 120, 24));

    portField_ = new QLineEdit(portText, content_);
    portField_->setGeometry(frame(145, 80, 80, 24));

    struct ButtonRow {
        const char* title;
        std::function<void()> WindowActions::*action;
        int x;
    };
    // The pause button sits at 372 so that it does not overlap "Retomar" (198 to 348).
    static constexpr std::array<ButtonRow, 3> rows{{
        {"Pasta do visualizador", &WindowActions::chooseFolder, 24},
        {"Retomar", &WindowActions::resume, 198},
        {"Pausar", &WindowActions::pause, 372},
    }};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto* button = new QPushButton(QString::fromUtf8(rows[i].title), content_);
        button->setGeometry(frame(rows[i].x, 28, 150, 34));
        // The lambda keeps a pointer to the member, not the function itself: the callback is
        // looked up in `actions_` at the click, and an empty one makes the button do nothing.
        connect(button, &QPushButton::clicked, this, [this, action = rows[i].action] {
            if (actions_.*action) (actions_.*action)();
        });
        buttons_[i] = button;
    }

#ifdef Q_OS_MACOS
    QMenu* menu = menuBar()->addMenu(QString());  // macOS titles it with the application's name
#else
    QMenu* menu = menuBar()->addMenu(QStringLiteral("Conector"));
#endif
    quit_ = menu->addAction(QStringLiteral("Encerrar conector"));
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));  // Command-Q on macOS
    quit_->setMenuRole(QAction::QuitRole);
    // Queued, so the quit runs from the event loop after the menu's own handling has returned.
    connect(quit_, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    // Comes last because the size hint has to count both the content area and any menu bar inside
    // the window.
    setFixedSize(sizeHint());
}

void MainWindow::present() {
    // Later calls leave the window where the user has moved it.
    if (!placed_) {
        placed_ = true;
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect placed = frameGeometry();
            placed.moveCenter(screen->availableGeometry().center());
            move(placed.topLeft());
        }
    }
    // `show` alone would leave a minimised window minimised.
    if (isMinimized()) showNormal();
    show();
    // The headless platform cannot stack windows and says so on every call.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) raise();
    activateWindow();
}

void MainWindow::setStatusText(const QString& text) {
    label_->setText(text);
}

void MainWindow::setProgress(double fraction) {
    // NaN would pass through the clamp and has no integer value to round to, so the bar keeps its
    // last position.
    if (!std::isfinite(fraction)) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // For example, 0.25 becomes step 250000, and 1.7 is first clamped to 1.0, the full 1000000.
    progress_->setValue(static_cast<int>(std::lround(fraction * progressSteps)));
}

QString MainWindow::portText() const {
    return portField_->text();
}

}  // namespace pralo::app
