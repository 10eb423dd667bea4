// A transfer steered from the window's buttons, with the connector, the reporting server's
// stand-in and the viewer's stand-in in this process.
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QFileDialog>
#include <QFileOpenEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "AppTestSupport.hpp"
#include "DesktopSupport.hpp"
#include "app/MainWindow.hpp"
#include "persist/Journal.hpp"
#include "support/LoopbackOrigins.hpp"
#include "support/Probes.hpp"
#include "support/QuickTiming.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;

class WindowTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ensureQtApp();
        tools::DemoServerOptions serverOptions;
        serverOptions.root = user.dir / "exams";
        server = startServer(serverOptions);

        viewer = startViewer(user.dir.path());
        user.store("incoming", QString::fromStdString(viewer->incoming().string()));
        user.store("rpcPort", viewer->port());

        launch(quickTiming());
    }
    // A new start of the program, in the same home.
    void launch(const Timing& timing) {
        app.reset();
        auto setup = user.setup();
        setup.timing = timing;
        setup.origins = loopbackOn(server->port());
        app = std::make_unique<app::ConnectorApp>(setup);
        app->start({});
        ASSERT_TRUE(waitFor([&] { return app->connector().launched(); }));
    }
    void TearDown() override {
        app.reset();
        viewer.reset();
        if (server) server->stop();
    }

    QString status() { return app->window().statusLabel()->text(); }
    void click(int button) {
        QTest::mouseClick(app->window().buttons()[static_cast<std::size_t>(button)],
                          Qt::LeftButton);
    }

    DesktopUser user;
    std::unique_ptr<tools::DemoServer> server;
    std::unique_ptr<tools::ViewerSim> viewer;
    std::unique_ptr<app::ConnectorApp> app;
};

TEST_F(WindowTransferTest, ButtonsPauseAndResumeAndTheChooserStaysShutMeanwhile) {
    tools::ExamSpec spec;
    spec.seriesPerStudy = 2;
    spec.instancesPerSeries = 6;
    spec.instanceBytes = 4096;
    spec.seed = 11;
    const auto exam = tools::writeExams(user.dir / "exams", spec).front();
    // Every image but the first comes slowly, so the transfer is still running when paused.
    tools::Fault slow;
    slow.delay = Seconds(0.4);
    for (std::size_t i = 1; i < exam.instances.size(); ++i)
        server->setInstanceFault(exam.instances[i].id, slow);

    ChooserWatcher watcher([](QFileDialog&) { return std::nullopt; });
    app->deliver({requestFor(server->manifestUrl(exam.token))});
    ASSERT_TRUE(ConnectorProbe::busy(app->connector()));
    ASSERT_TRUE(waitFor([&] { return status().contains("imagens verificadas"); }))
        << status().toStdString();

    click(0);  // "Pasta do visualizador" while busy: a chooser would be open as the click returns
    const auto widgets = QApplication::topLevelWidgets();
    EXPECT_TRUE(std::none_of(widgets.begin(), widgets.end(), [](QWidget* widget) {
        return qobject_cast<QFileDialog*>(widget) && widget->isVisible();
    }));
    EXPECT_EQ(watcher.shown(), 0);

    click(2);  // "Pausar"
    ASSERT_TRUE(waitFor([&] { return !ConnectorProbe::busy(app->connector()); }));
    ASSERT_TRUE(waitFor([&] { return status() == "Transferência pausada. Clique em Retomar."; }))
        << status().toStdString();
    const auto recorded = nlohmann::json::parse(readFile(user.support / "status.json"));
    EXPECT_EQ(recorded["phase"], "error-cancelled");
    EXPECT_TRUE(std::filesystem::exists(user.support / "transfer.json")) << "resumable";

    server->clearFaults();
    click(1);  // "Retomar"
    const QString done = QString::fromUtf8(
        "Concluído: 12 imagens entregues. Série aberta no "
        "visualizador.");
    ASSERT_TRUE(waitFor([&] { return status() == done; }, 30s)) << status().toStdString();
    EXPECT_EQ(app->window().progressBar()->value(), app->window().progressBar()->maximum());
    ASSERT_TRUE(viewer->waitForIndexed(exam.instances.size(), 5s));
    EXPECT_EQ(contentsTaken(*viewer), contentsOf(exam)) << "each image once, unchanged";
}

// "Encerrar conector" in the middle of a transfer: before the program ends, the journal names
// every image delivered by then, though its window is far off; after a restart with nothing but
// the journal (a log-out and a new session), "Retomar" fetches none of them again.
TEST_F(WindowTransferTest, QuittingNamesEveryImageDeliveredAndRetomarFetchesNoneAgain) {
    Timing timing = quickTiming();
    timing.journalWindow = Seconds(3600);
    launch(timing);
    tools::ExamSpec spec;
    spec.seriesPerStudy = 2;
    spec.instancesPerSeries = 8;
    spec.instanceBytes = 4096;
    spec.seed = 12;
    const auto exam = tools::writeExams(user.dir / "exams", spec).front();
    // A few images come soon, the rest so late that the transfer is still running when it is
    // paused after the quit, however slowly a loaded machine gets there: a transfer that
    // completed meanwhile would leave nothing to resume.
    tools::Fault slow, late;
    slow.delay = Seconds(0.1);
    late.delay = Seconds(2);
    for (std::size_t i = 1; i < exam.instances.size(); ++i)
        server->setInstanceFault(exam.instances[i].id, i <= 4 ? slow : late);

    app->deliver({requestFor(server->manifestUrl(exam.token))});
    ASSERT_TRUE(
        waitFor([&] { return ConnectorProbe::deliveredIds(app->connector()).size() >= 4; }));
    const auto delivered = ConnectorProbe::deliveredIds(app->connector());
    QTimer::singleShot(0, app->window().quitAction(), &QAction::trigger);
    QApplication::exec();  // until the command ends the loop, as it ends the program's
    const auto named = journal::read(user.support / "transfer.json");
    ASSERT_TRUE(named);
    for (const auto& id : delivered)
        EXPECT_NE(std::find(named->delivered.begin(), named->delivered.end(), id),
                  named->delivered.end())
            << id << " delivered before the quit, not named";

    app->connector().pause();
    ASSERT_TRUE(waitFor([&] { return !ConnectorProbe::busy(app->connector()); }));
    std::filesystem::remove(user.support / "transfer.recent");  // what a new session lacks
    server->clearFaults();
    launch(quickTiming());
    const std::size_t askedBefore = server->requests().size();
    click(1);  // "Retomar"
    const QString done = QString::fromUtf8(
        "Concluído: 16 imagens entregues. Série aberta no "
        "visualizador.");
    ASSERT_TRUE(waitFor([&] { return status() == done; }, 30s)) << status().toStdString();
    const auto requests = server->requests();
    for (std::size_t i = askedBefore; i < requests.size(); ++i)
        for (const auto& id : delivered)
            EXPECT_EQ(requests[i].path.find("/files/" + id), std::string::npos)
                << id << " fetched again";
    ASSERT_TRUE(viewer->waitForIndexed(exam.instances.size(), 5s));
    EXPECT_EQ(contentsTaken(*viewer), contentsOf(exam)) << "each image once, unchanged";
}

// On a Mac the browser's link reaches the running program as the platform's open-URL event, not
// as a later start's arguments: posted to the application, it starts the transfer all the same.
TEST_F(WindowTransferTest, AnOpenUrlEventStartsTheTransfer) {
    tools::ExamSpec spec;
    spec.seriesPerStudy = 1;
    spec.instancesPerSeries = 5;
    spec.instanceBytes = 4096;
    spec.seed = 13;
    const auto exam = tools::writeExams(user.dir / "exams", spec).front();
    QCoreApplication::postEvent(qApp, new QFileOpenEvent(QUrl(QString::fromStdString(
                                          requestFor(server->manifestUrl(exam.token))))));
    const QString done = QString::fromUtf8(
        "Concluído: 5 imagens entregues. Série aberta no "
        "visualizador.");
    ASSERT_TRUE(waitFor([&] { return status() == done; }, 30s)) << status().toStdString();
    ASSERT_TRUE(viewer->waitForIndexed(exam.instances.size(), 5s));
    EXPECT_EQ(contentsTaken(*viewer), contentsOf(exam)) << "each image once, unchanged";
}

}  // namespace
}  // namespace pralo::test
