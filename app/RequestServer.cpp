/*
 * Takes connections on a local socket, gathers the bytes of one message per connection until they
 * decode into requests, acknowledges them and passes them on. Accepting, reading and delivering
 * run as callbacks of the event loop, so nothing here blocks. The state of a half-read message
 * lives in the callbacks of its socket, not in the server object, so several senders can be served
 * side by side.
 */
#include "app/RequestServer.hpp"

#include <QFile>
#include <QLocalSocket>
#include <QTimer>

#include <unistd.h>

#include <memory>

#include "app/Forwarding.hpp"
#include "platform/Road.hpp"

namespace pralo::app {

namespace {

// Defence in depth behind the owner-only folder: the peer must be this user.
bool sameUser(QLocalSocket& socket) {
    const int fd = static_cast<int>(socket.socketDescriptor());
    if (fd < 0) return false;
    const auto peer = peerUser(fd);
    return peer && *peer == ::geteuid();
}

}  // namespace

RequestServer::RequestServer(Deliver deliver, std::chrono::milliseconds messageTime)
    : deliver_(std::move(deliver)), messageTime_(messageTime) {
    QObject::connect(&server_, &QLocalServer::newConnection, &context_, [this] { accept(); });
}

RequestServer::~RequestServer() {
    close();
}

bool RequestServer::listen(const std::filesystem::path& socket, std::string& error) {
    const QString name = QFile::decodeName(socket.c_str());
    // A socket file left on disk would make listen() fail with the address in use.
    QLocalServer::removeServer(name);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(name)) {
        error = server_.errorString().toStdString();
        return false;
    }
    return true;
}

void RequestServer::close() {
    server_.close();
}

void RequestServer::accept() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!sameUser(*socket)) {
            socket->abort();
            continue;
        }
        // Shared, because the read callback runs again after this function has returned.
        auto received = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        // Started once and not restarted by arriving bytes, so a slow trickle cannot stretch the
        // limit.
        timer->start(messageTime_);
        QObject::connect(
            socket, &QLocalSocket::readyRead, socket, [this, socket, received, answered, timer] {
                if (*answered) return;  // one message per connection
                received->append(socket->readAll());
                // Checked before decoding; exactly maximumMessage bytes still pass.
                if (static_cast<std::size_t>(received->size()) > maximumMessage) {
                    socket->abort();  // dropped whole: nothing of it is used
                    return;
                }
                // Decoded from the first byte again at each arrival, as a message may come in
                // pieces.
                auto requests =
                    decodeRequests(std::string_view(received->constData(), received->size()));
                if (!requests) return;  // more to come
                *answered = true;
                timer->stop();
                socket->write(acknowledgement.data(), static_cast<qint64>(acknowledgement.size()));
                socket->flush();
                // Closes once the pending bytes are written, where abort() would discard them.
                socket->disconnectFromServer();
                // Later, on the main thread, so the sender has its answer whatever this starts.
                QTimer::singleShot(0, &context_, [this, requests = std::move(*requests)]() mutable {
                    deliver_(std::move(requests));
                });
            });
    }
}

}  // namespace pralo::app
