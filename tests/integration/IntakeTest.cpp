/*
 * Exercises how a request enters the connector: through open() as a custom-scheme link or through
 * begin() as the manifest's URL, and from there into a run, a queue or a refusal. The tests set
 * the port text, the chooser's answer and the stored folder by hand, then compare three places
 * that can disagree: the request held in memory, the journal on disk and the text the shell shows.
 * Starting a run returns while it is still going, so outcomes are read only after the connector is
 * idle or its reports have arrived.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "TransferFixture.hpp"
#include "persist/Journal.hpp"
#include "rules/ConnectorError.hpp"
#include "support/Probes.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;
using IntakeTest = TransferFixture;

const std::string portMessage = "Informe uma porta XML-RPC entre 1024 e 65535.";

TEST_F(IntakeTest, ThePortFieldMustHoldAPortFrom1024To65535) {
    const tools::Exam exam = addExam(1, 1);
    // A valid port that none of the texts below spells, so a refused text that was stored anyway
    // would show as a change.
    settings.setInteger("rpcPort", 4321);
    // The list covers blanks on either side, the numbers just outside both bounds, a missing
    // number, a sign alone, a negative, trailing letters, hexadecimal, and a number too large for
    // 64 bits.
    for (const std::string text : {" 8080", "8080 ", "80", "1023", "65536", "", "+", "-8080", "abc",
                                   "80a", "0x1F90", "99999999999999999999999"}) {
        shell.port = text;
        connector->begin(urlOf(exam));
        shell.drain();
        EXPECT_FALSE(ConnectorProbe::busy(*connector)) << '"' << text << '"';
        EXPECT_EQ(shell.status, portMessage) << '"' << text << '"';
        EXPECT_EQ(ConnectorProbe::current(*connector), urlOf(exam));
        EXPECT_EQ(settings.integer("rpcPort"), 4321) << "a refused port is not stored";
    }
    EXPECT_FALSE(journal()) << "nothing started";

    // Both bounds are themselves accepted, and a leading plus is allowed: "+65535" is stored as
    // the number 65535.
    for (const auto& [text, port] :
         {std::pair<std::string, long long>{"1024", 1024}, {"+65535", 65535}}) {
        shell.port = text;
        connector->begin(urlOf(exam));
        EXPECT_TRUE(ConnectorProbe::busy(*connector)) << text;
        EXPECT_EQ(settings.integer("rpcPort"), port);
        // The run has to end before the next port is tried, since a request begun while another
        // runs is queued instead of started.
        connector->pause();
        waitUntilIdle();
    }
}

TEST_F(IntakeTest, WithoutAValidFolderTheChooserOpensAndAValidChoiceContinuesAtOnce) {
    const tools::Exam exam = addExam(1, 2);
    // Without a stored folder a request cannot start, which is what brings up the chooser.
    settings.values.erase("incoming");

    // Cancelled: the folder message, and the request stays for "Retomar".
    connector->open({requestOf(exam)});
    shell.drain();
    EXPECT_EQ(shell.chooserShown, 1);
    // No Horos data folder exists under this home yet, so the chooser falls back to the OsiriX
    // one; once the Horos folder is created below, it takes precedence.
    EXPECT_EQ(shell.chooserStart, dir->path() / "home" / "OsiriX Data.nosync");
    EXPECT_EQ(shell.chooserMessage,
              "Selecione INCOMING.noindex do banco ativo do Horos ou OsiriX. Os arquivos serão "
              "entregues completos.");
    EXPECT_EQ(shell.status, userMessage("folder"));
    EXPECT_FALSE(ConnectorProbe::busy(*connector));
    EXPECT_EQ(ConnectorProbe::current(*connector), urlOf(exam));

    // A folder that is not an incoming folder changes nothing.
    shell.folderAnswer = viewer->dataFolder();
    // Cleared so that the folder message left from the cancelled choice cannot be mistaken for a
    // reaction to this one.
    shell.status.clear();
    connector->chooseFolder();
    EXPECT_FALSE(settings.text("incoming"));
    EXPECT_EQ(shell.status, "");

    // The Horos data folder exists: the chooser starts there; a valid choice continues.
    std::filesystem::create_directories(dir->path() / "home" / "Documents" / "Horos Data");
    shell.folderAnswer = viewer->incoming();
    // The folder is still unset, so resuming asks for it again and, given a valid answer, goes on
    // with the request kept since the cancelled choice.
    connector->resume();
    EXPECT_EQ(shell.chooserStart, dir->path() / "home" / "Documents" / "Horos Data");
    EXPECT_EQ(settings.text("incoming"), viewer->incoming().string());
    EXPECT_EQ(shell.status, "Pasta configurada. Clique em Retomar ou solicite um exame.");
    EXPECT_TRUE(ConnectorProbe::busy(*connector))
        << "the same request continued without another click";

    // While a transfer runs the chooser stays closed.
    const int shown = shell.chooserShown;
    connector->chooseFolder();
    EXPECT_EQ(shell.chooserShown, shown);
    waitUntilIdle();
    EXPECT_EQ(status()["phase"], "completed");
}

TEST_F(IntakeTest, RequestsArrivingWhileTheChooserIsOpenWaitForItsAnswer) {
    const tools::Exam first = addExam(1, 2);
    const tools::Exam second = addExam(1, 2);
    settings.values.erase("incoming");
    // The chooser now stays open until answerChooser() is called, which leaves room for other
    // calls to arrive in between.
    shell.answerLater = true;

    connector->open({requestOf(first)});
    EXPECT_EQ(connector->state(), Connector::State::awaitingFolder);
    // The second request is queued behind the first; the two calls after it must neither open
    // another chooser nor start a run.
    connector->open({requestOf(second)});
    connector->chooseFolder();
    connector->resume();
    EXPECT_EQ(shell.chooserShown, 1) << "one chooser at a time";
    EXPECT_FALSE(ConnectorProbe::busy(*connector));

    shell.folderAnswer = viewer->incoming();
    shell.answerChooser();
    EXPECT_EQ(connector->state(), Connector::State::running);
    EXPECT_EQ(ConnectorProbe::current(*connector), urlOf(first));
    EXPECT_EQ(ConnectorProbe::pending(*connector), std::deque<std::string>{urlOf(second)});
    // Idle has to mean that both transfers are over. If the connector showed itself idle between
    // the first and the queued one, the counts below would be read too early.
    ASSERT_TRUE(shell.runUntil([&] { return connector->state() == Connector::State::idle; },
                               std::chrono::seconds(30)));
    EXPECT_EQ(requestsFor(first.instances.front().id), 1u);
    EXPECT_EQ(requestsFor(second.instances.front().id), 1u);
    EXPECT_EQ(shell.chooserShown, 1);
}

TEST_F(IntakeTest, RefusedRequestsLeaveNoTrace) {
    const tools::Exam exam = addExam(1, 1);
    const std::string url = urlOf(exam);
    // Each entry breaks a different part of the link: the first adds an encoded "?x=1" to an
    // otherwise approved address, and later ones change the host, the port, the scheme, the action
    // or the parameter's case, or leave the address out.
    const std::string refused[] = {
        "pralo-osirix://download?url=" + url + "%3Fx%3D1",
        "pralo-osirix://download?url=https://192.0.2.99/api/osirix-connector/" +
            std::string(43, 'a') + "/manifest",
        "pralo-osirix://download?url=http://127.0.0.1:" + std::to_string(server->port() + 1) +
            "/api/osirix-connector/" + exam.token + "/manifest",
        // The loopback's usual port is not this connector's: it was told the server's.
        "pralo-osirix://download?url=http://127.0.0.1:8080/api/osirix-connector/" + exam.token +
            "/manifest",
        "pralo-osirixx://download?url=" + url,
        "pralo-osirix://downloads?url=" + url,
        "pralo-osirix://download?URL=" + url,
        "pralo-osirix://download",
        "not a url at all",
    };
    // The status file is compared as a whole, so a refusal that altered any field of it would
    // show.
    const auto before = readFile(support / "status.json");
    // Opened one at a time, so the count of times the window came forward must equal the number of
    // links, nine.
    for (const auto& request : refused) connector->open({request});
    shell.drain();
    EXPECT_FALSE(ConnectorProbe::busy(*connector));
    EXPECT_FALSE(ConnectorProbe::current(*connector));
    EXPECT_TRUE(ConnectorProbe::pending(*connector).empty());
    EXPECT_EQ(readFile(support / "status.json"), before);
    EXPECT_FALSE(journal());
    EXPECT_EQ(shell.forwarded, static_cast<int>(std::size(refused)))
        << "the window still comes forward";

    // An approved request goes through the same transports and reporter after them: once its
    // outcome is reported, anything sent for the refused ones would have arrived before it.
    const tools::Exam approved = addExam(1, 1);
    connector->open({requestOf(approved)});
    waitUntilIdle();
    waitForReports(approved, [&](const auto& reports) {
        return reportedIds(approved).size() == 1 &&
               std::any_of(reports.begin(), reports.end(),
                           [](const auto& r) { return r["displayConfirmed"] == true; });
    });
    ASSERT_EQ(reportedIds(approved).size(), 1u);
    EXPECT_EQ(status()["phase"], "completed");
    // Several refused links carry the first exam's token and this server's address, so a fetch
    // made for one of them would appear here under a path without the approved token.
    for (const auto& request : server->requests())
        EXPECT_NE(request.path.find(approved.token), std::string::npos) << request.path;
}

TEST_F(IntakeTest, RequestsWhileLaunchingAreParkedAndOnlyTheLastStarts) {
    const tools::Exam first = addExam(1, 1);
    const tools::Exam last = addExam(1, 2);
    // An unfinished transfer on disk would normally be announced at launch; the parked request
    // must take its place, which the last check of this test confirms.
    journal::write(support / "transfer.json", urlOf(first), {});

    connector = makeConnector();  // not launched yet
    connector->open({requestOf(first)});
    // The unusable link comes last in the same call and must not displace the valid one before it.
    connector->open({requestOf(last), "pralo-osirix://download?url=junk"});
    EXPECT_EQ(ConnectorProbe::current(*connector), urlOf(last));
    EXPECT_FALSE(ConnectorProbe::busy(*connector));
    EXPECT_EQ(shell.forwarded, 0) << "there is no window to bring forward yet";

    shell.status.clear();
    connector->finishLaunching();
    EXPECT_TRUE(ConnectorProbe::busy(*connector));
    waitUntilIdle();
    EXPECT_EQ(status()["phase"], "completed");
    // Two files belong to the last exam and one to the first, so running both would give three.
    EXPECT_EQ(fileRequests().size(), 2u);
    // Searches the history of texts, since the current status would already have been overwritten
    // by the transfer's own messages.
    EXPECT_EQ(std::count(shell.texts.begin(), shell.texts.end(),
                         "Há uma transferência pendente. Clique em Retomar ou solicite outro exame "
                         "no sistema."),
              0);
}

TEST_F(IntakeTest, PausingWhileIdleDoesNotStopTheNextTransfer) {
    const tools::Exam exam = addExam(1, 2);
    // A stop request remembered from here would end the following run before it completed.
    connector->pause();
    transfer(exam);
    EXPECT_EQ(status()["phase"], "completed");
}

TEST_F(IntakeTest, ANewRequestAfterAFailureReplacesTheStoppedOne) {
    const tools::Exam failed = addExam(1, 2);
    const tools::Exam next = addExam(1, 1);
    tools::Fault broken;
    broken.status = 500;
    server->setInstanceFault(failed.instances.front().id, broken);
    transfer(failed);
    ASSERT_EQ(status()["phase"], "error-download");
    EXPECT_EQ((*journal())["url"], urlOf(failed));

    shell.port = "80";  // stops at the port check: the journal still names the failed transfer
    connector->open({requestOf(next)});
    // Memory and disk now name different requests, and resuming must follow the one in memory.
    EXPECT_EQ(ConnectorProbe::current(*connector), urlOf(next));
    EXPECT_EQ((*journal())["url"], urlOf(failed));

    shell.port = std::to_string(viewer->port());
    connector->resume();  // "Retomar" now restarts the new request, not the failed one
    // The fault on the failed exam is still set, so restarting that one by mistake would end in
    // "error-download" again.
    waitUntilIdle();
    EXPECT_EQ(status()["phase"], "completed");
    EXPECT_EQ(requestsFor(next.instances.front().id), 1u);
}

TEST_F(IntakeTest, NoReportLeavesAfterTheConnectorIsGone) {
    const tools::Exam running = addExam(1, 1);
    const tools::Exam waiting = addExam(1, 1);
    connector->begin(urlOf(running));
    ASSERT_TRUE(ConnectorProbe::busy(*connector));
    connector->begin(urlOf(waiting));  // waits, and reports that it does
    ASSERT_EQ(ConnectorProbe::pending(*connector).size(), 1u);
    // Destroyed with one transfer running and the report for the waiting one still held back,
    // before its window has passed.
    connector.reset();
    // Nothing happens that could be waited for: a report left behind would go when its window
    // ends, so the check waits for three of them.
    std::this_thread::sleep_for(timing.reportDelay * 3);
    EXPECT_TRUE(server->reports(waiting.token).empty());
}

}  // namespace
}  // namespace pralo::test
