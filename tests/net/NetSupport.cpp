/*
 * Gives the network tests their servers and data. ServedExams writes exam folders under a
 * temporary root and hands out manifests aimed at the port its demo server got. RawServer takes
 * one connection after another on its own thread, sends each the same bytes, and shares the
 * request heads with the test under a mutex.
 */
#include "NetSupport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/QuickTiming.hpp"

namespace pralo::test {

std::string tokenOf(char fill) {
    return std::string(43, fill);
}

std::string dicomBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    if (size < 132) return bytes;
    bytes.replace(128, 4, "DICM");
    // Unsigned arithmetic wraps, so the same size and seed give the same bytes on each run. The +
    // 1 makes seed 0 start from state 1.
    unsigned state = seed * 2654435761u + 1;
    for (std::size_t i = 132; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 16);
    }
    return bytes;
}

// The shrunk timings every test uses, with room for the slow servers of the network tests.
Timing netTiming() {
    Timing timing = quickTiming();
    timing.reportTimeout = Seconds(5);
    timing.transferLimit = Seconds(30);
    timing.downloadWait = Seconds(20);
    timing.reportDelay = Seconds(0.05);
    timing.reportPause = Seconds(0.05);
    return timing;
}

tools::DemoServerOptions ServedExams::optionsFor(const std::filesystem::path& root,
                                                 std::optional<tools::CertificateFiles>& files,
                                                 const std::filesystem::path& certificates,
                                                 bool tls, bool selfSigned) {
    tools::DemoServerOptions options;
    options.root = root;
    options.port = 0;
    if (tls) {
        files = selfSigned ? tools::makeSelfSignedCertificate(certificates)
                           : tools::makeLoopbackCertificates(certificates);
        options.certificate = files->certificate;
        options.privateKey = files->privateKey;
    }
    return options;
}

// optionsFor runs while server is being initialised and fills files on the way. That works because
// root, certificates and files are declared before server; moving server above them would use
// members not yet constructed.
ServedExams::ServedExams(bool tls, bool selfSigned)
    : server(optionsFor(root.path(), files, certificates.path(), tls, selfSigned)) {
    server.start();
}

std::string ServedExams::addExam(char fill) {
    const std::string token = tokenOf(fill);
    std::filesystem::create_directories(root / token / "files");
    writeFile(root / token / "manifest.json", R"({"version":1,"instances":[]})");
    return token;
}

void ServedExams::addInstance(const std::string& token, const std::string& id,
                              const std::string& bytes) {
    writeFile(root / token / "files" / id, bytes);
}

ApprovedManifest ServedExams::manifest(const std::string& token) const {
    ApprovedManifest manifest{server.scheme(), "127.0.0.1", server.port(),
                              "/api/osirix-connector/" + token + "/manifest", ""};
    manifest.url = manifest.origin() + manifest.path;
    return manifest;
}

std::optional<std::filesystem::path> ServedExams::authority() const {
    if (!files || files->authority.empty()) return std::nullopt;
    return files->authority;
}

std::vector<std::string> listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

RawServer::RawServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so bind lets the system pick one, and getsockname writes the
    // pick back for port_.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("raw server: cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;  // the listener was shut down
            std::string request;
            char buffer[4096];
            pollfd waiting{client, POLLIN, 0};
            // A head may arrive in pieces, so the whole text is searched after each. Two seconds
            // without data, a closed connection or an error ends the wait, and the reply goes out
            // anyway.
            while (request.find("\r\n\r\n") == std::string::npos && ::poll(&waiting, 1, 2000) > 0) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard guard(lock_);
                // Without a blank line find gives npos and the whole text is kept. Storing comes
                // before the reply, so a client that has its answer can already find its head in
                // heads().
                heads_.push_back(request.substr(0, request.find("\r\n\r\n")));
            }
            ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    });
}

std::vector<std::string> RawServer::heads() const {
    std::lock_guard guard(lock_);
    return heads_;
}

// Shutting the listener down wakes accept4, whose failure ends the thread. join also waits for a
// connection still being served, and closing comes last so the thread cannot use a descriptor
// number the system has handed out again.
RawServer::~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

}  // namespace pralo::test
