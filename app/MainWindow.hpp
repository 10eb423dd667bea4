#pragma once

#include <QIcon>
#include <QMainWindow>

#include <array>
#include <functional>

class QAction;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace pralo::app {

// The connector's name as its window and notices title it.
QString connectorName();
// The title of the connector's window and of its messages: name and version.
QString connectorTitle();
// The icon of the connector's windows and messages, drawn from the SVG the desktop entry names;
// needs the QApplication.
QIcon connectorIcon();

// What the window's buttons do.
struct WindowActions {
    std::function<void()> chooseFolder;
    std::function<void()> resume;
    std::function<void()> pause;
};

// The connector's one window: status text, progress bar, the viewer's XML-RPC port and three
// buttons on a fixed 580 x 285 content area, with a menu whose one command quits. Closing the
// window only hides it; the connector keeps running.
class MainWindow : public QMainWindow {
  public:
    static constexpr int contentWidth = 580;
    static constexpr int contentHeight = 285;
    // The bar's integer steps: fine enough that every image of a very large exam moves it.
    static constexpr int progressSteps = 1'000'000;

    MainWindow(WindowActions actions, const QString& portText);

    // Shows the window centred on first use, restores it when minimised, raises and focuses it.
    void present();
    void setStatusText(const QString& text);
    // A fraction from 0 to 1.
    void setProgress(double fraction);
    QString portText() const;

    QLabel* statusLabel() const { return label_; }
    QProgressBar* progressBar() const { return progress_; }
    QLabel* portCaption() const { return caption_; }
    QLineEdit* portField() const { return portField_; }
    const std::array<QPushButton*, 3>& buttons() const { return buttons_; }
    QWidget* content() const { return content_; }
    QAction* quitAction() const { return quit_; }

  private:
    WindowActions actions_;
    QWidget* content_ = nullptr;
    QLabel* label_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* caption_ = nullptr;
    QLineEdit* portField_ = nullptr;
    std::array<QPushButton*, 3> buttons_{};
    QAction* quit_ = nullptr;
    bool placed_ = false;
};

}  // namespace pralo::app
