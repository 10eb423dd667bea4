// The desktop's notices of how a transfer ended, as a notification service on a bus of the
// test's own receives them, with the connector, the reporting server's stand-in and the viewer's
// stand-in in this process.
#include <gtest/gtest.h>

#include <QLabel>
#include <QWidget>

#include "AppTestSupport.hpp"
#include "DesktopSupport.hpp"
#include "NotificationRecorder.hpp"
#include "app/MainWindow.hpp"
#include "rules/ConnectorError.hpp"
#include "rules/WindowTexts.hpp"
#include "support/LoopbackOrigins.hpp"
#include "support/Probes.hpp"
#include "support/QuickTiming.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// Where the user looks as a transfer ends.
enum class Look {
    closed,     // the window was closed (hidden)
    elsewhere,  // the window is shown, another program's window is active
    minimised,  // the window is minimised
    watching,   // the window is shown and active
};

const char* nameOf(Look look) {
    switch (look) {
        case Look::closed:
            return "closed";
        case Look::elsewhere:
            return "elsewhere";
        case Look::minimised:
            return "minimised";
        case Look::watching:
            return "watching";
    }
    return "?";
}

class NotificationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureQtApp();
        recorder = std::make_unique<NotificationRecorder>(bus);
        tools::DemoServerOptions serverOptions;
        serverOptions.root = user.dir / "exams";
        server = startServer(serverOptions);

        viewer = startViewer(user.dir.path());
        user.store("incoming", QString::fromStdString(viewer->incoming().string()));
        user.store("rpcPort", viewer->port());

        // Another program's window, which takes the focus from the connector's.
        browser = std::make_unique<QWidget>();
        browser->setWindowTitle(QStringLiteral("browser"));
        browser->resize(200, 100);
    }
    void launch(std::optional<QString> noticeBus) {
        app.reset();
        auto setup = user.setup();
        setup.timing = quickTiming();
        setup.origins = loopbackOn(server->port());
        setup.noticeBus = std::move(noticeBus);
        app = std::make_unique<app::ConnectorApp>(setup);
        app->start({});
        ASSERT_TRUE(waitFor([&] { return app->connector().launched(); }));
    }
    void TearDown() override {
        app.reset();
        recorder.reset();
        browser.reset();
        viewer.reset();
        if (server) server->stop();
    }

    tools::Exam exam(std::uint64_t seed) {
        tools::ExamSpec spec;
        spec.seriesPerStudy = 2;
        spec.instancesPerSeries = 3;
        spec.instanceBytes = 4096;
        spec.seed = seed;
        return tools::writeExams(user.dir / "exams", spec).front();
    }
    // An exam whose last image is refused: the transfer fails as "expired".
    tools::Exam failingExam(std::uint64_t seed) {
        auto made = exam(seed);
        tools::Fault refused;
        refused.status = 403;
        server->setInstanceFault(made.instances.back().id, refused);
        return made;
    }

    app::MainWindow& window() { return app->window(); }
    QString status() { return window().statusLabel()->text(); }

    // The user looks where `look` says; settled before the transfer starts, so the connector
    // sees it as the transfer ends.
    void arrange(Look look) {
        switch (look) {
            case Look::closed:
                browser->hide();
                window().close();
                ASSERT_TRUE(waitFor([&] { return !window().isVisible(); }));
                return;
            case Look::elsewhere:
                window().present();
                browser->show();
                browser->activateWindow();
                ASSERT_TRUE(waitFor([&] {
                    return window().isVisible() && browser->isActiveWindow() &&
                           !window().isActiveWindow();
                }));
                return;
            case Look::minimised:
                browser->hide();
                window().present();
                window().showMinimized();
                ASSERT_TRUE(waitFor([&] { return window().isMinimized(); }));
                return;
            case Look::watching:
                browser->hide();
                window().present();
                ASSERT_TRUE(waitFor([&] {
                    return window().isVisible() && !window().isMinimized() &&
                           window().isActiveWindow();
                }));
                return;
        }
    }

    // Starts the exam's transfer without the window coming forward, as "Retomar" or a request
    // waiting in the queue does, so the look arranged stays.
    void begin(const tools::Exam& started) {
        app->connector().begin(server->manifestUrl(started.token));
        ASSERT_TRUE(ConnectorProbe::busy(app->connector()));
    }
    // Waits until the transfer ended with `text` in the window.
    void waitForEnd(const QString& text) {
        ASSERT_TRUE(waitFor([&] {
            return !ConnectorProbe::busy(app->connector()) && status() == text;
        })) << status().toStdString();
    }
    void completes(const tools::Exam& started) {
        begin(started);
        waitForEnd(qt(texts::completed(started.instances.size())));
    }
    void fails(const tools::Exam& started) {
        begin(started);
        waitForEnd(qt(userMessage(Code::expired)));
    }
    // Waits for `count` notices in all.
    std::vector<NotifyCall> noticesOnceThere(std::size_t count) {
        EXPECT_TRUE(waitFor([&] { return recorder->calls().size() >= count; }))
            << recorder->calls().size() << " notices of " << count;
        return recorder->calls();
    }

    PrivateBus bus;  // first: it outlives every connection to it
    std::unique_ptr<NotificationRecorder> recorder;
    DesktopUser user;
    std::unique_ptr<tools::DemoServer> server;
    std::unique_ptr<tools::ViewerSim> viewer;
    std::unique_ptr<QWidget> browser;
    std::unique_ptr<app::ConnectorApp> app;
};

// Nothing in a notice names the patient or the exam: no token, no UID, no image id, no name.
void expectNothingOf(const NotifyCall& call, const tools::Exam& exam) {
    QStringList said{call.appName, call.appIcon, call.summary, call.body};
    said += call.actions;
    for (auto hint = call.hints.begin(); hint != call.hints.end(); ++hint)
        said << hint.key() << hint.value().toString();
    std::vector<std::string> secrets{exam.token, exam.studyUID, exam.displaySeriesUID,
                                     "DEMO"};  // the made exams' patient name and id
    for (const auto& instance : exam.instances) {
        secrets.push_back(instance.id);
        secrets.push_back(instance.seriesUID);
        secrets.push_back(instance.sopUID);
    }
    for (const QString& text : said)
        for (const auto& secret : secrets)
            EXPECT_FALSE(text.contains(qt(secret))) << text.toStdString() << " names " << secret;
}

TEST_F(NotificationTest, AFailureWhileTheWindowIsClosedIsToldOnceInTheWindowsWords) {
    launch(bus.address());
    const auto refused = failingExam(1);
    arrange(Look::closed);
    fails(refused);

    const auto calls = noticesOnceThere(1);
    ASSERT_EQ(calls.size(), 1u);
    const NotifyCall& call = calls.front();
    EXPECT_EQ(call.body, status()) << "the window's own words";
    EXPECT_EQ(call.body, qt(userMessage(Code::expired)));
    EXPECT_EQ(call.summary, app::connectorName());
    EXPECT_EQ(call.appName, QStringLiteral("Pralo OsiriX"));
    EXPECT_EQ(call.appIcon, QStringLiteral("pralo-connector")) << "the installed icon's name";
    EXPECT_EQ(call.replacesId, 0u);
    EXPECT_EQ(call.expireTimeout, -1);
    ASSERT_GE(call.actions.size(), 2);
    EXPECT_EQ(call.actions.front(), QStringLiteral("default"));
    EXPECT_EQ(call.hints.value(QStringLiteral("category")).toString(),
              QStringLiteral("transfer.error"));
    EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(),
              QStringLiteral("pralo-connector"));
    expectNothingOf(call, refused);
    EXPECT_FALSE(window().isVisible()) << "a notice does not bring the window back by itself";
}

// How each transfer ends, by where the user looks; each is followed by a failure while the window
// is closed, which is always told: its notice, the next on the bus, shows whether the one before
// came first.
TEST_F(NotificationTest, ATransferIsToldUnlessTheUserWatchesTheWindowOrPausedIt) {
    launch(bus.address());
    struct Case {
        Look look;
        enum { completes, fails, paused } end;
        bool told;
    };
    const Case cases[] = {
        {Look::closed, Case::completes, true},    {Look::elsewhere, Case::completes, true},
        {Look::minimised, Case::completes, true}, {Look::watching, Case::completes, false},
        {Look::watching, Case::fails, false},     {Look::closed, Case::paused, false},
    };
    std::uint64_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.look)) + ", outcome " + std::to_string(c.end));
        const std::size_t before = recorder->calls().size();
        arrange(c.look);
        if (c.end == Case::completes) {
            const auto done = exam(++seed);
            completes(done);
        } else if (c.end == Case::fails) {
            fails(failingExam(++seed));
        } else {
            // Every image but the first comes slowly, so "Pausar" finds the transfer running.
            const auto slow = exam(++seed);
            tools::Fault late;
            late.delay = Seconds(0.3);
            for (std::size_t i = 1; i < slow.instances.size(); ++i)
                server->setInstanceFault(slow.instances[i].id, late);
            begin(slow);
            ASSERT_TRUE(waitFor([&] { return status().contains("imagens verificadas"); }))
                << status().toStdString();
            app->connector().pause();
            waitForEnd(qt(userMessage(Code::cancelled)));
        }
        const QString ended = status();

        arrange(Look::closed);
        fails(failingExam(++seed));
        const auto calls = noticesOnceThere(before + (c.told ? 2 : 1));
        ASSERT_EQ(calls.size(), before + (c.told ? 2 : 1));
        EXPECT_EQ(calls.back().body, qt(userMessage(Code::expired)));
        if (c.told) {
            const NotifyCall& told = calls[before];
            EXPECT_EQ(told.body, ended);
            EXPECT_EQ(told.hints.value(QStringLiteral("category")).toString(),
                      c.end == Case::fails ? QStringLiteral("transfer.error")
                                           : QStringLiteral("transfer.complete"));
        }
    }
    // Each notice took the place of the one before.
    const auto calls = recorder->calls();
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].replacesId, calls[i - 1].answered) << "notice " << i;
        EXPECT_EQ(calls[i].answered, calls.front().answered);
    }
}

// Choosing the connector's notice brings the window forward; another program's notice, another
// action, or a notice that has left the screen does not. A notice that left the screen is not
// replaced: the next is a new one.
TEST_F(NotificationTest, ChoosingTheNoticeShowsTheWindowAndNothingElseDoes) {
    launch(bus.address());
    arrange(Look::closed);
    fails(failingExam(1));
    const uint first = noticesOnceThere(1).back().answered;

    recorder->choose(first + 1);                              // another program's notice
    recorder->choose(first, QStringLiteral("other-action"));  // not the notice itself
    recorder->close(first);
    // The signals arrive in order: once a notice shows the close was taken, so were the two
    // before it.
    fails(failingExam(2));
    const auto calls = noticesOnceThere(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.back().replacesId, 0u) << "the notice closed is not replaced";
    EXPECT_FALSE(window().isVisible());

    recorder->choose(first);  // closed: no longer the connector's notice
    recorder->choose(calls.back().answered);
    ASSERT_TRUE(waitFor([&] {
        return window().isVisible() && !window().isMinimized() && window().isActiveWindow();
    }));
}

// Without a session bus (its address pointing nowhere), or with a bus where no notification
// service runs, nothing is shown and the connector goes on: one transfer after another completes.
TEST_F(NotificationTest, WithoutABusOrAServiceTransfersGoOn) {
    recorder.reset();
    const std::optional<QString> buses[] = {std::nullopt, bus.address()};
    std::uint64_t seed = 20;
    for (const auto& noticeBus : buses) {
        SCOPED_TRACE(noticeBus ? "a bus without the service" : "no session bus");
        if (!noticeBus) {
            ASSERT_EQ(qgetenv("DBUS_SESSION_BUS_ADDRESS").toStdString(), noSessionBus());
        }
        launch(noticeBus);
        arrange(Look::closed);
        const auto first = exam(++seed);
        const auto second = exam(++seed);
        completes(first);
        fails(failingExam(++seed));
        completes(second);
        EXPECT_FALSE(ConnectorProbe::current(app->connector()));
    }
}

}  // namespace
}  // namespace pralo::test
