/*
 * Runs a private dbus-daemon and plays the desktop's notification service on it, so that a test
 * can read back what a program told its user. The PrivateBus comes first: its constructor returns
 * only once the daemon has printed an address, and the recorder connects to that address. Notify
 * calls arrive in handleMessage, which stores them under the same lock that calls() takes to copy
 * them out. User actions travel the other way, as signals sent over the recorder's connection.
 */
#include "NotificationRecorder.hpp"

#include <QDBusArgument>
#include <QDBusMessage>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

extern char** environ;

namespace pralo::test {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");

// A session bus that listens in `folder` and knows no services, so nothing is ever started on
// demand: the only notification service is the recorder.
std::string busConfig(const std::filesystem::path& folder) {
    // With unix:dir the daemon picks the socket name inside the folder itself, so the address is
    // known only from what it prints.
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir=" +
           folder.string() +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// The first line `fd` gives within `limit`, without its line end.
std::string readLine(int fd, std::chrono::milliseconds limit) {
    // One deadline covers the whole line, so output that comes in pieces cannot stretch the wait
    // beyond the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("dbus-daemon gave no address in time");
        pollfd wait{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the loop head, where the time left decides
        // between another wait and the error.
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        char piece[256];
        const ssize_t got = ::read(fd, piece, sizeof piece);
        // Zero means that no write end is open any more. That shows the daemon's exit only because
        // the constructor closes its own write end before reading.
        if (got <= 0) throw std::runtime_error("dbus-daemon ended without an address");
        line.append(piece, static_cast<std::size_t>(got));
    }
    return line.substr(0, line.find('\n'));
}

// Qt keeps connections by name for the whole process, and a name in use would give back the
// existing connection, so each recorder takes a new number, starting at 1.
QString uniqueName() {
    static std::atomic<unsigned> made{0};
    return QStringLiteral("notification-recorder-%1").arg(++made);
}

}  // namespace

// The destructor does not run when a constructor throws, so each failure after the pipe is made
// closes it here, and a daemon already started is killed and reaped here too.
PrivateBus::PrivateBus() {
    const auto config = dir_ / "bus.conf";
    writeFile(config, busConfig(dir_.path()));
    int pipe[2];
    // Close-on-exec keeps both pipe ends out of the daemon; the copy made by adddup2 lacks the
    // flag, so the write end survives there as standard output alone.
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for dbus-daemon");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    // Its complaints (a limit it may not raise, say) stay out of the test's output.
    const auto log = dir_ / "bus.log";
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv needs writable char pointers, so the arguments are named strings that live until the
    // spawn is done.
    std::string configArgument = "--config-file=" + config.string();
    std::string program = "dbus-daemon", print = "--print-address", noFork = "--nofork",
                noPidFile = "--nopidfile";
    char* argv[] = {program.data(), configArgument.data(), print.data(),
                    noFork.data(),  noPidFile.data(),      nullptr};
    const int failed = ::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (failed != 0) {
        ::close(pipe[0]);
        daemon_ = -1;
        throw std::runtime_error("cannot start dbus-daemon (the dbus-daemon package)");
    }
    try {
        address_ = QString::fromStdString(readLine(pipe[0], std::chrono::seconds(10)));
    } catch (const std::exception& e) {
        ::close(pipe[0]);
        ::kill(daemon_, SIGKILL);
        ::waitpid(daemon_, nullptr, 0);
        // The log is read after waitpid, when the daemon can write no more to it.
        throw std::runtime_error(std::string(e.what()) + ": " + readFile(log));
    }
    ::close(pipe[0]);
}

// Waiting for the exit leaves no zombie, and dir_, a member, is destroyed only after this body,
// when the daemon no longer uses the folder.
PrivateBus::~PrivateBus() {
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
}

NotificationRecorder::NotificationRecorder(const PrivateBus& bus)
    : name_(uniqueName()), connection_(QDBusConnection::connectToBus(bus.address(), name_)) {
    if (!connection_.isConnected())
        throw std::runtime_error("the recorder cannot reach its bus: " +
                                 connection_.lastError().message().toStdString());
    // The object is registered before the name is claimed, so a client that sees the service owned
    // finds the object there to answer.
    if (!connection_.registerVirtualObject(objectPath, this) ||
        !connection_.registerService(service))
        throw std::runtime_error("the recorder cannot own " + service.toStdString());
}

NotificationRecorder::~NotificationRecorder() {
    connection_.unregisterObject(objectPath);
    QDBusConnection::disconnectFromBus(name_);
}

std::vector<NotifyCall> NotificationRecorder::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

// fromValue keeps the id a uint, which D-Bus sends as type u, as the signal's signature requires.
void NotificationRecorder::choose(uint id, const QString& action) {
    emitSignal(QStringLiteral("ActionInvoked"), {QVariant::fromValue(id), action});
}

void NotificationRecorder::close(uint id, uint reason) {
    emitSignal(QStringLiteral("NotificationClosed"),
               {QVariant::fromValue(id), QVariant::fromValue(reason)});
}

void NotificationRecorder::emitSignal(const QString& name, const QList<QVariant>& arguments) {
    // The service name is passed as the interface, since the two are the same string here.
    QDBusMessage signal = QDBusMessage::createSignal(objectPath, service, name);
    signal.setArguments(arguments);
    connection_.send(signal);
}

QString NotificationRecorder::introspect(const QString&) const {
    return {};
}

bool NotificationRecorder::handleMessage(const QDBusMessage& message,
                                         const QDBusConnection& connection) {
    // False tells Qt that the message was not handled here.
    if (message.interface() != service) return false;
    const QList<QVariant> arguments = message.arguments();
    // The signature match guarantees the eight arguments that the indexed reads below rely on.
    if (message.member() == QLatin1String("Notify") && message.signature() == "susssasa{sv}i") {
        NotifyCall call;
        call.appName = arguments[0].toString();
        call.replacesId = arguments[1].toUInt();
        call.appIcon = arguments[2].toString();
        call.summary = arguments[3].toString();
        call.body = arguments[4].toString();
        call.actions = qdbus_cast<QStringList>(arguments[5]);
        call.hints = qdbus_cast<QVariantMap>(arguments[6]);
        call.expireTimeout = arguments[7].toInt();
        {
            std::lock_guard guard(lock_);
            // Two new notices get 1 and 2; a call replacing 1 is then answered 1, and lastId_
            // stays 2. Zero is never given out first, as it means "replaces nothing".
            call.answered = call.replacesId != 0 ? call.replacesId : ++lastId_;
            calls_.push_back(call);
        }
        // The reply goes out after the call is stored, so a client that has its id is already
        // visible in calls().
        connection.send(message.createReply(QVariant::fromValue(call.answered)));
        return true;
    }
    // Other members, and a Notify with another signature, get an error at once instead of leaving
    // the caller to time out.
    connection.send(
        message.createErrorReply(QDBusError::UnknownMethod, message.member() + " is not recorded"));
    return true;
}

}  // namespace pralo::test
