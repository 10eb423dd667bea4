// The window as the user meets it: what it says at launch, where its controls are, what its
// buttons and menu reach, the folder chooser, and hiding and showing again.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileOpenEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "AppTestSupport.hpp"
#include "app/MainWindow.hpp"
#include "app/QtSettings.hpp"
#include "app/QtShell.hpp"
#include "support/Probes.hpp"
#include "support/TempDir.hpp"

namespace pralo::test {
namespace {

// The tests compare these texts whole with the status label, so a change of wording in the window
// has to be repeated here.
const QString readyText = QStringLiteral("Pronto para receber exames do sistema.");
const QString pendingText = QString::fromUtf8(
    "Há uma transferência pendente. Clique em Retomar ou solicite outro exame no sistema.");
const QString portMessage = QStringLiteral("Informe uma porta XML-RPC entre 1024 e 65535.");
const QString folderMessage =
    QStringLiteral("Selecione INCOMING.noindex dentro do banco ativo do Horos ou OsiriX.");
const QString configuredText =
    QStringLiteral("Pasta configurada. Clique em Retomar ou solicite um exame.");
// Approved by the loopback rule; nothing listens there during these tests and no test here
// gets as far as fetching it.
const std::string request =
    "pralo-osirix://download?url=http%3A%2F%2F127.0.0.1%3A8080%2Fapi%2Fosirix-connector%2F"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa%2Fmanifest";

// Each test gets a desktop user of its own and, once it calls launch(), an app built on that
// user's setup. Files and settings a launch should find must be in place before that call.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override { ensureQtApp(); }
    // Runs even when an assertion ended the test early, so the app is gone before the user it was
    // set up from is destroyed.
    void TearDown() override { app.reset(); }

    // The new app is built before the assignment destroys an old one, so a test that launches
    // twice must reset `app` in between. A failed wait returns from this helper alone; the test
    // body goes on.
    void launch(const std::vector<std::string>& requests = {}) {
        app = std::make_unique<app::ConnectorApp>(user.setup());
        app->start(requests);
        ASSERT_TRUE(waitFor([&] { return app->connector().launched(); }));
    }
    // Dereferences `app`, so it and status() may be called only after launch().
    app::MainWindow& window() { return app->window(); }
    QString status() { return window().statusLabel()->text(); }
    // Reads the file afresh on each call, so a test sees the phase on disk at that moment. Text
    // that is not JSON throws, which fails the test.
    nlohmann::json statusFile() {
        return nlohmann::json::parse(readFile(user.support / "status.json"));
    }

    DesktopUser user;
    std::unique_ptr<app::ConnectorApp> app;
};

TEST_F(WindowTest, FirstLaunchShowsTheWindowAsLaidOut) {
    launch();
    auto& w = window();
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8("Pralo · Conector OsiriX / Horos 1.1.0"));
    EXPECT_EQ(w.content()->size(), QSize(580, 285));
    // Equal limits are how a fixed size shows in Qt: neither the user nor a layout can then change
    // it.
    EXPECT_EQ(w.minimumSize(), w.maximumSize()) << "the window must not be resizable";

    // Top-left origin: the layout's bottom-left frames turned over in a 285-point height.
    const std::vector<std::pair<QWidget*, QRect>> frames{
        {w.statusLabel(), {24, 43, 532, 92}},  {w.progressBar(), {24, 147, 532, 18}},
        {w.portCaption(), {24, 181, 120, 24}}, {w.portField(), {145, 181, 80, 24}},
        {w.buttons()[0], {24, 223, 150, 34}},  {w.buttons()[1], {198, 223, 150, 34}},
        {w.buttons()[2], {372, 223, 150, 34}},
    };
    // children() lists the controls in the order they were added to their parent. Children that
    // are not widgets, such as a layout object, are passed over.
    std::vector<QWidget*> order;
    for (QObject* child : w.content()->children())
        if (auto* widget = qobject_cast<QWidget*>(child)) order.push_back(widget);
    // Catches a control added without a frame here, and keeps the indexing below within both
    // lists.
    ASSERT_EQ(order.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(order[i], frames[i].first) << "control " << i << " out of order";
        // A frame's bottom-left height is 285 less its top and its own height: the status label
        // comes from 285 - 43 - 92 = 150, the buttons from 285 - 223 - 34 = 28.
        EXPECT_EQ(frames[i].first->geometry(), frames[i].second) << "control " << i;
    }

    EXPECT_EQ(status(), readyText);
    EXPECT_TRUE(w.statusLabel()->wordWrap());
    EXPECT_EQ(w.progressBar()->minimum(), 0);
    EXPECT_EQ(w.progressBar()->value(), 0);
    EXPECT_EQ(w.portCaption()->text(), QStringLiteral("Porta XML-RPC:"));
    EXPECT_EQ(w.portField()->text(), QStringLiteral("8080"));
    EXPECT_FALSE(w.portField()->isReadOnly());
    EXPECT_EQ(w.buttons()[0]->text(), QStringLiteral("Pasta do visualizador"));
    EXPECT_EQ(w.buttons()[1]->text(), QStringLiteral("Retomar"));
    EXPECT_EQ(w.buttons()[2]->text(), QStringLiteral("Pausar"));
    EXPECT_EQ(w.quitAction()->text(), QStringLiteral("Encerrar conector"));
    EXPECT_EQ(w.quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    // Launching made the owner-only support folder and recorded itself.
    EXPECT_EQ(modeOf(user.support), 0700u);
    EXPECT_EQ(statusFile()["phase"], "started");
}

TEST_F(WindowTest, PortFieldShowsTheStoredPort) {
    // No value and 0 both show the default 8080. 80 and 70000 lie outside the accepted 1024 to
    // 65535 but are shown as stored: the field displays the number, and the range is judged when a
    // transfer starts.
    const std::vector<std::pair<std::optional<int>, QString>> cases{
        {std::nullopt, "8080"}, {0, "8080"}, {11112, "11112"}, {80, "80"}, {70000, "70000"}};
    for (const auto& [stored, shown] : cases) {
        // The user's settings file outlives each launch in this loop, so a case without a value
        // has to remove the key rather than assume it is absent.
        if (stored)
            user.store("rpcPort", *stored);
        else
            QSettings(user.settingsFile, QSettings::IniFormat).remove("rpcPort");
        launch();
        EXPECT_EQ(window().portField()->text(), shown) << (stored ? *stored : -1);
        app.reset();
    }
}

TEST_F(WindowTest, JournalLeftBehindIsAnnouncedAtLaunch) {
    // The launch normally makes this folder, but here the journal must already lie in it when the
    // connector first looks.
    std::filesystem::create_directories(user.support);
    writeFile(user.support / "transfer.json", "{}");  // only its presence counts
    launch();
    EXPECT_EQ(status(), pendingText);
}

TEST_F(WindowTest, LaunchedByARequestStartsItInsteadOfTheNotice) {
    std::filesystem::create_directories(user.support);
    writeFile(user.support / "transfer.json", "{}");
    // With no folder stored the start would stop earlier, at the folder chooser, and never reach
    // the port check.
    user.store("incoming", QString::fromStdString(user.makeIncoming(user.home).string()));
    user.store("rpcPort", 80);  // the start stops at its port check, visibly
    // The first argument is no link and must be passed over. The journal alone would give the
    // pending notice, so seeing the port message instead shows that the request was taken up.
    launch({"--unrelated", request});
    ASSERT_TRUE(waitFor([&] { return status() == portMessage; })) << status().toStdString();
    // The connector holds the link's `url` value decoded: %3A has become a colon and %2F a slash.
    EXPECT_EQ(ConnectorProbe::current(app->connector()).value_or(""),
              "http://127.0.0.1:8080/api/osirix-connector/"
              "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/manifest");
}

TEST_F(WindowTest, ProgressBarResolvesEveryImageOfALargeExam) {
    launch();
    app::QtShell shell(window());
    // The bar has a million steps, so one image of 50000 moves it by 1000000 / 50000 = 20. On a
    // bar of 100 steps the same image would not show.
    const std::vector<std::pair<double, int>> cases{
        {0.0, 0}, {1.0 / 50000, 20}, {0.5, 500000}, {49999.0 / 50000, 999980}, {1.0, 1000000}};
    for (const auto& [fraction, value] : cases) {
        shell.setProgress(fraction);
        EXPECT_EQ(window().progressBar()->value(), value) << fraction;
    }
    EXPECT_EQ(window().progressBar()->maximum(), 1000000);
}

TEST_F(WindowTest, PostedTasksRunOnTheGuiThreadInOrder) {
    launch();
    app::QtShell shell(window());
    std::vector<int> ran;
    bool elsewhere = false;
    const auto gui = std::this_thread::get_id();
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            shell.post([&, i] {
                // `i` is captured by value because the loop has moved on by the time the task
                // runs. `ran` needs no lock as long as the tasks keep to the GUI thread.
                ran.push_back(i);
                // Accumulates, so a single task on a wrong thread is not hidden by later ones on
                // the right thread.
                elsewhere |= std::this_thread::get_id() != gui;
            });
    });
    // After the join all 100 tasks are posted, and joining does not turn the event loop. Anything
    // already in `ran` would therefore have run inside post().
    poster.join();
    EXPECT_TRUE(ran.empty()) << "tasks run only from the event loop";
    ASSERT_TRUE(waitFor([&] { return ran.size() == 100; }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(elsewhere);
}

TEST_F(WindowTest, ResumeButtonReachesTheConnector) {
    launch();
    QTest::mouseClick(window().buttons()[1], Qt::LeftButton);
    // Read without waiting: the click is delivered synchronously, so the phase must be on disk
    // before the button's handler returns.
    EXPECT_EQ(statusFile()["phase"], "resume-clicked");
}

TEST_F(WindowTest, FolderButtonOpensTheChooserAndStoresAValidChoice) {
    // Made before the launch, since the chooser is expected to start in this folder.
    const auto start = user.home / "Documents" / "Horos Data";
    std::filesystem::create_directories(start);
    const auto valid = user.makeIncoming(user.dir.path() / "viewer");
    const auto notIncoming = user.dir.path() / "elsewhere";
    std::filesystem::create_directories(notIncoming);
    launch();

    // The watcher's callback captures this by reference, so changing it later changes the answer
    // to the second chooser.
    std::optional<std::filesystem::path> next = notIncoming;
    QString shownMessage, startedIn;
    bool foldersOnly = false, modal = false;
    // The dialog's properties are copied out while it is open, because the dialog may be gone when
    // they are checked.
    ChooserWatcher watcher([&](QFileDialog& dialog) {
        // If the label is missing, the text stays empty and the comparison below fails, instead of
        // the callback using a null pointer.
        if (auto* message = dialog.findChild<QLabel*>("chooserMessage"))
            shownMessage = message->text();
        startedIn = dialog.directory().absolutePath();
        foldersOnly = dialog.fileMode() == QFileDialog::Directory &&
                      dialog.testOption(QFileDialog::ShowDirsOnly);
        modal = dialog.windowModality() == Qt::ApplicationModal;
        return next;
    });

    // A folder that is not a viewer's incoming folder changes nothing.
    QTest::mouseClick(window().buttons()[0], Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return watcher.shown() == 1; }));
    EXPECT_EQ(shownMessage, QString::fromUtf8("Selecione INCOMING.noindex do banco ativo do Horos "
                                              "ou OsiriX. Os arquivos serão entregues completos."));
    EXPECT_EQ(startedIn, QString::fromStdString(start.string()));
    EXPECT_TRUE(foldersOnly);
    EXPECT_TRUE(modal);
    // Judged once the connector has taken the answer, not while it may still be on its way.
    ASSERT_TRUE(waitFor([&] { return app->connector().state() == Connector::State::idle; }));
    // An invalid value means the key was never written, which is stricter than finding it empty.
    EXPECT_FALSE(user.stored("incoming").isValid());
    EXPECT_EQ(status(), readyText);

    next = valid;
    QTest::mouseClick(window().buttons()[0], Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return watcher.shown() == 2; }));
    // The chooser's answer reaches the connector when the dialog has closed, not when it shows.
    const QString stored = QString::fromStdString(valid.string());
    EXPECT_TRUE(waitFor([&] { return user.stored("incoming").toString() == stored; }))
        << user.stored("incoming").toString().toStdString();
    EXPECT_TRUE(waitFor([&] { return status() == configuredText; })) << status().toStdString();
}

// Whatever the user's locale: Qt's own texts in the chooser and the port field's menu are the
// window's language too.
TEST_F(WindowTest, QtsOwnTextsArePortuguese) {
    launch();
    QStringList chooserTexts;
    ChooserWatcher watcher([&](QFileDialog& dialog) -> std::optional<std::filesystem::path> {
        for (const char* name : {"lookInLabel", "fileTypeLabel"})
            if (auto* label = dialog.findChild<QLabel*>(name)) chooserTexts << label->text();
        if (auto* box = dialog.findChild<QDialogButtonBox*>())
            for (QAbstractButton* button : box->buttons()) chooserTexts << button->text();
        return std::nullopt;
    });
    QTest::mouseClick(window().buttons()[0], Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return watcher.shown() == 1; }));
    // The ampersands mark the keyboard letter and are part of what text() returns. The labels come
    // first, then the buttons in the order the box lists them.
    EXPECT_EQ(chooserTexts,
              (QStringList{"Procurar em:", "Arquivos do tipo:", "Es&colher", "Cancelar"}));

    // Qt hands ownership of this menu to the caller.
    std::unique_ptr<QMenu> menu(window().portField()->createStandardContextMenu());
    QStringList menuTexts;
    // Qt may put the shortcut after a tab in an action's text, so the part before the tab is
    // compared: "&Desfazer" followed by a tab and "Ctrl+Z" becomes "&Desfazer".
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) menuTexts << action->text().section('\t', 0, 0);
    EXPECT_TRUE(menuTexts.contains("&Desfazer")) << menuTexts.join('|').toStdString();
    EXPECT_TRUE(menuTexts.contains("C&olar")) << menuTexts.join('|').toStdString();
    EXPECT_TRUE(menuTexts.contains("Selecionar tudo")) << menuTexts.join('|').toStdString();
}

// The settings are the user's alone, like everything else the connector keeps, even where an
// earlier version left their folder open to reading.
TEST(SettingsTest, TheNativeStoreIsOwnerOnly) {
    ensureQtApp();
    // Serves to learn where the native store lies. Its organisation and application names must
    // match those QtSettings uses, or the modes of another file are checked.
    const QSettings probe(QSettings::NativeFormat, QSettings::UserScope, "Pralo", "Pralo OsiriX");
    const std::filesystem::path file = probe.fileName().toStdString();
    std::filesystem::create_directories(file.parent_path());
    ::chmod(file.parent_path().c_str(), 0755);

    app::QtSettings settings;
    settings.setText("incoming", "/somewhere/INCOMING.noindex");
    settings.setInteger("rpcPort", 8080);
    // The folder was opened to 0755 above, so 0700 shows that QtSettings closed it. Both modes are
    // read while `settings` is alive, so the file has to exist before its destructor runs.
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(settings.integer("rpcPort"), 8080);
}

TEST_F(WindowTest, RequestsWaitWhileTheChooserIsOpen) {
    launch();
    int forwardedDuringChooser = 0;
    ChooserWatcher watcher([&](QFileDialog&) -> std::optional<std::filesystem::path> {
        // Limits the delivery to the first chooser. The held request opens a second one, and
        // delivering again from there would keep choosers coming.
        if (watcher.shown() == 1) {
            // A request arriving now must not open a second chooser inside this one.
            app->deliver({request});
            // Turns the event loop inside the open dialog, giving a second chooser the chance to
            // appear. Without it the count of one at a time would prove little.
            QTest::qWait(50);
            ++forwardedDuringChooser;
        }
        return std::nullopt;
    });
    QTest::mouseClick(window().buttons()[0], Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return forwardedDuringChooser == 1; }));
    // Once closed, the held request starts: no folder is stored, so it asks for one again.
    ASSERT_TRUE(waitFor([&] { return status() == folderMessage; })) << status().toStdString();
    // One chooser for the button and one for the held request.
    EXPECT_EQ(watcher.shown(), 2);
    EXPECT_EQ(watcher.mostAtOnce(), 1);
}

TEST_F(WindowTest, ClosingHidesAndARequestOrReopenShowsItAgain) {
    launch();
    // A text the connector does not write itself, so finding it again shows that the window was
    // hidden and shown, not rebuilt or reset.
    window().statusLabel()->setText("kept");
    window().close();
    EXPECT_FALSE(window().isVisible());

    app->deliver({});  // a later start without a request: the user re-opening the program
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(status(), "kept");

    window().close();
    // The platform's own open-URL event (macOS) reaches the same entry.
    QFileOpenEvent event(QUrl(QString::fromStdString("pralo-osirix://download?url=x")));
    // Delivered before the call returns, so visibility can be checked at once. The link's `url` is
    // no address; what counts here is that the window comes back.
    QApplication::sendEvent(qApp, &event);
    EXPECT_TRUE(window().isVisible());
}

TEST_F(WindowTest, QuitCommandEndsTheEventLoop) {
    launch();
    window().activateWindow();
    // The shortcut belongs to the active window, so the key is not sent before the window system
    // has made it so.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    // Queued so that the key arrives once exec() is running; quitting before that would not end
    // the loop started afterwards.
    QTimer::singleShot(0, [&] { QTest::keyClick(&window(), Qt::Key_Q, Qt::ControlModifier); });
    QTimer stuck;
    stuck.setSingleShot(true);
    // Without a working shortcut exec() would never return. After five seconds this ends it with
    // 1, so the test fails instead of hanging.
    QObject::connect(&stuck, &QTimer::timeout, [] { QApplication::exit(1); });
    stuck.start(5000);
    EXPECT_EQ(QApplication::exec(), 0) << "Ctrl+Q did not end the event loop";
}

}  // namespace
}  // namespace pralo::test
