// What reaches the viewer when neighbours, the disk or the server do not play along: another
// account beside the viewer's data folder, a power loss between a delivery and its record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "BuildConfig.hpp"
#include "TransferFixture.hpp"
#include "persist/Journal.hpp"
#include "platform/FileEvents.hpp"
#include "platform/Folder.hpp"
#include "platform/Road.hpp"
#include "support/Probes.hpp"
#include "support/Process.hpp"
#include "support/RequestUrls.hpp"

namespace pralo::test {
namespace {

using namespace std::chrono_literals;

class TrustTest : public TransferFixture {};

// A proxy on the loopback that writes down the first line of every request it gets and refuses
// it.
class RecordingProxy {
  public:
    RecordingProxy() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the proxy cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingProxy() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    int port() const { return port_; }
    std::vector<std::string> lines() const {
        std::lock_guard guard(lock_);
        return lines_;
    }

  private:
    void serve() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd in{client, POLLIN, 0};
                if (::poll(&in, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // A connection closed before a byte came (a report's, cut short as the driver ends)
            // shows the proxy nothing.
            if (!request.empty()) {
                std::lock_guard guard(lock_);
                lines_.push_back(request.substr(0, request.find("\r\n")));
            }
            const std::string refusal =
                "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::send(client, refusal.data(), refusal.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// Another account may write in the viewer's data folder (a shared, group-writable one). During a
// slowed transfer it renames the staging folder away, puts a folder of its own in its place and
// replaces every part file that shows up there with a forged one. The run holds the folders it
// checked, so no part file ever reaches the impostor and nothing forged reaches the viewer.
TEST_F(TrustTest, AnotherAccountSwappingTheStagingFolderGetsNothingIntoTheViewer) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to act as another account";
    // Part files with names are what such an account could see and swap.
    unnamedFiles = false;
    connector = makeConnector();
    connector->finishLaunching();
    const tools::Exam exam = addExam(1, 9);
    tools::Fault slow;
    slow.delay = Seconds(0.4);
    server->setTokenFault(exam.token, slow);

    const auto data = viewer->dataFolder();
    ASSERT_EQ(::chmod(dir->path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
    const auto forged = dir->path() / "forged.dcm";
    writeFile(forged, std::string(4096, 'F'));
    ::chmod(forged.c_str(), 0644);
    const auto stop = data / ".stop";
    const auto ready = data / ".swapped";
    const char* script = R"(
        cd "$1" || exit 3
        mv .pralo-connector-staging .taken || exit 4
        mkdir -m 0777 .pralo-connector-staging && touch .swapped || exit 5
        while [ ! -e "$2" ]; do
            for f in .pralo-connector-staging/*.part; do
                [ -e "$f" ] && cp "$3" "$f.new" && mv -f "$f.new" "$f"
            done
        done
        exit 0)";

    IncomingWatcher watcher = watch(exam);
    connector->open({requestOf(exam)});
    // The run has checked and opened its folders once the first instance is asked for.
    ASSERT_TRUE(shell.runUntil([&] { return !fileRequests().empty(); }));
    const pid_t attacker = startProgram({"/usr/bin/setpriv", "--reuid=4242", "--regid=4242",
                                         "--clear-groups", "--", "/bin/sh", "-c", script, "sh",
                                         data.string(), stop.string(), forged.string()});
    ASSERT_GT(attacker, 0);
    ASSERT_TRUE(shell.runUntil([&] { return std::filesystem::exists(ready); }, 10s));
    waitUntilIdle();
    writeFile(stop, "");
    int exitStatus = -1;
    ::waitpid(attacker, &exitStatus, 0);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);

    EXPECT_EQ(status()["phase"], "completed");
    viewer->waitForIndexed(exam.instances.size(), 5s);
    const auto violations = watcher.stop();
    EXPECT_TRUE(violations.empty()) << ::testing::PrintToString(violations);
    EXPECT_EQ(watcher.filesSeen(), exam.instances.size());
    EXPECT_TRUE(filesIn(data / ".pralo-connector-staging").empty()) << "a part file went astray";
    EXPECT_TRUE(filesIn(data / ".taken").empty()) << "a part file survived";
}

// Another account plants a journal naming most of an exam as delivered: in a support folder it
// could write to, or as a link, a hard link, a FIFO or a file of its own. Nothing of it is
// believed, so nothing is skipped and the server is not told of images the viewer never got.
TEST_F(TrustTest, AJournalFromAnywhereButThisUsersOwnFolderIsNotBelieved) {
    const tools::Exam exam = addExam(1, 5);
    std::vector<std::string> planted;
    for (std::size_t i = 1; i < exam.instances.size(); ++i) planted.push_back(exam.instances[i].id);
    const auto plant = [&](const std::filesystem::path& file) {
        journal::write(file, urlOf(exam), planted);
    };
    const auto journalFile = support / "transfer.json";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    std::vector<Case> cases{
        {"the support folder open to the group's writes",
         [&] {
             plant(journalFile);
             ::chmod(support.c_str(), 0770);
         }},
        {"the support folder open to everyone's writes",
         [&] {
             plant(journalFile);
             ::chmod(support.c_str(), 0777);
         }},
        {"the support folder a link to a folder holding the journal",
         [&] {
             const auto elsewhere = dir->path() / "elsewhere";
             std::filesystem::create_directories(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             plant(elsewhere / "transfer.json");
             std::filesystem::remove_all(support);
             std::filesystem::create_directory_symlink(elsewhere, support);
         }},
        {"the journal a link to a file elsewhere",
         [&] {
             plant(dir->path() / "planted.json");
             std::filesystem::create_symlink(dir->path() / "planted.json", journalFile);
         }},
        {"the journal another name of a file elsewhere",
         [&] {
             plant(dir->path() / "planted.json");
             std::filesystem::create_hard_link(dir->path() / "planted.json", journalFile);
         }},
        // Opening a FIFO for reading waits for a writer that never comes.
        {"the journal a FIFO", [&] { ASSERT_EQ(::mkfifo(journalFile.c_str(), 0600), 0); }},
    };
    if (::geteuid() == 0) {  // only root can give a file or folder to another account
        cases.push_back({"the journal another account's file", [&] {
                             plant(journalFile);
                             ASSERT_EQ(::chown(journalFile.c_str(), 65534, 65534), 0);
                         }});
        cases.push_back({"the support folder another account's", [&] {
                             plant(journalFile);
                             ASSERT_EQ(::chown(support.c_str(), 65534, 65534), 0);
                         }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh support folder for each row.
        std::filesystem::remove_all(support);
        std::filesystem::create_directories(support);
        ::chmod(support.c_str(), 0700);
        const auto before = fileRequests().size();
        c.arrange();

        connector = makeConnector();
        connector->finishLaunching();
        transfer(exam);
        EXPECT_EQ(fileRequests().size() - before, exam.instances.size()) << "an image was skipped";
        EXPECT_FALSE(ConnectorProbe::current(*connector)) << "the transfer did not complete";
        EXPECT_EQ(ConnectorProbe::deliveredIds(*connector).size(), exam.instances.size());
        connector->pause();
        waitUntilIdle();
        connector.reset();
        shell.drain();
    }
}

// The journal names an image only once its file and its name in INCOMING.noindex are on the
// disk: every id in every journal written was moved in before a flush of that file system that
// came before the write (on a Mac, the file flushed before its rename and the incoming folder
// after it), and the journal itself is flushed with its folder. It goes only after a flush that
// came after the last image was moved in.
TEST_F(TrustTest, TheJournalNamesOnlyImagesAlreadyOnTheDisk) {
    const bool mac = platformRoad() == Road::macos;
    const tools::Exam exam = addExam(2, 40);
    const auto journalFile = support / "transfer.json";
    struct Event {
        FileEvent kind;
        std::string what;
        std::thread::id thread;
        std::vector<std::string> named;  // the journal's ids, when it was replaced
    };
    std::mutex lock;
    std::vector<Event> events;
    observeFileEvents([&](FileEvent kind, const std::string& what) {
        Event event{kind, what, std::this_thread::get_id(), {}};
        if (kind == FileEvent::replaced && what == journalFile.string()) {
            const auto content = journal::read(journalFile);
            if (content) event.named = content->delivered;
        }
        std::lock_guard guard(lock);
        events.push_back(std::move(event));
    });
    transfer(exam);
    connector.reset();  // its threads are joined: nothing of it runs any more
    observeFileEvents({});
    EXPECT_EQ(status()["phase"], "completed");

    // The next event of the same thread in the `step` direction, passing over `skipped` ones.
    const auto neighbour = [&](std::size_t at, int step,
                               std::optional<FileEvent> skipped =
                                   std::nullopt) -> std::optional<FileEvent> {
        for (auto i = static_cast<std::ptrdiff_t>(at) + step;
             i >= 0 && i < static_cast<std::ptrdiff_t>(events.size()); i += step)
            if (events[i].thread == events[at].thread && events[i].kind != skipped)
                return events[i].kind;
        return std::nullopt;
    };
    std::set<std::string> movedIn;  // ids moved in before the last flush of the file system
    std::set<std::string> sinceFlush;
    std::size_t journalWrites = 0;
    bool removed = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event& event = events[i];
        switch (event.kind) {
            case FileEvent::named:
                for (const auto& instance : exam.instances) {
                    if (event.what.find("pralo-connector-" + instance.id + "-") != 0) continue;
                    sinceFlush.insert(instance.id);
                    // No call flushes a whole volume there: each file is flushed before its
                    // rename, by the thread that renames it. The status file that thread may
                    // replace in between ("publishing") is no step of the image's.
                    if (mac) {
                        EXPECT_EQ(neighbour(i, -1, FileEvent::replaced), FileEvent::fileSynced)
                            << instance.id << " renamed in before its bytes were flushed";
                    }
                }
                break;
            case FileEvent::fileSystemSynced:
                movedIn.insert(sinceFlush.begin(), sinceFlush.end());
                sinceFlush.clear();
                break;
            case FileEvent::replaced:
                if (event.what != journalFile.string()) break;
                ++journalWrites;
                for (const auto& id : event.named)
                    EXPECT_TRUE(movedIn.count(id)) << id << " named before it was on the disk";
                // The same thread flushed the file before it replaced the journal, and its folder
                // right after.
                EXPECT_EQ(neighbour(i, -1), FileEvent::fileSynced) << "journal not flushed";
                EXPECT_EQ(neighbour(i, +1), FileEvent::folderSynced) << "folder not flushed";
                break;
            case FileEvent::removed:
                if (event.what != journalFile.filename().string()) break;
                removed = true;
                EXPECT_TRUE(sinceFlush.empty()) << "the journal went before the disk held all";
                EXPECT_EQ(movedIn.size(), exam.instances.size());
                break;
            default:
                break;
        }
    }
    EXPECT_GT(journalWrites, 1u);
    EXPECT_TRUE(removed) << "the journal of a completed transfer stays";
}

// The environment's proxy carries exchanges with the server origins, but only inside a CONNECT
// tunnel, so it never sees a path (the transfer token is in it) or a body; the loopback
// development server is never reached through a proxy at all.
TEST_F(TrustTest, AProxyNeverSeesAPathOrALoopbackRequest) {
    RecordingProxy proxy;
    const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
    std::vector<std::string> environment = {"no_proxy=", "NO_PROXY="};
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        environment.push_back(std::string(name) + "=" + address);
    const tools::Exam exam = addExam(1, 3);
    connector.reset();  // the driver, a process of its own, is the connector here
    const auto driver = [&](const std::string& manifestUrl) {
        auto args = driverCommand();
        args.insert(args.end(), {"--request", requestFor(manifestUrl)});
        return runProgram(args, environment);
    };

    EXPECT_EQ(driver(urlOf(exam)), 0) << "the loopback transfer completes";
    EXPECT_TRUE(proxy.lines().empty()) << ::testing::PrintToString(proxy.lines());

    const std::string origin(build::serverOriginA);
    EXPECT_EQ(driver("https://" + origin + "/api/osirix-connector/" + exam.token + "/manifest"), 1);
    const auto lines = proxy.lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line, "CONNECT " + origin + ":443 HTTP/1.1");
}

}  // namespace
}  // namespace pralo::test
