#include "DesktopSupport.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/TempDir.hpp"

namespace pralo::test {

std::unique_ptr<tools::DemoServer> startServer(const tools::DemoServerOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
        auto server = std::make_unique<tools::DemoServer>(options);
        try {
            server->start();
            return server;
        } catch (const std::runtime_error&) {
            if (std::chrono::steady_clock::now() >= deadline) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
}

std::multiset<std::string> contentsTaken(const tools::ViewerSim& viewer) {
    std::multiset<std::string> contents;
    for (const auto& file : viewer.indexedLog()) contents.insert(readFile(file.stored));
    return contents;
}

std::multiset<std::string> contentsOf(const tools::Exam& exam) {
    std::multiset<std::string> contents;
    for (const auto& instance : exam.instances) contents.insert(readFile(instance.file));
    return contents;
}

bool askedFor(const tools::DemoServer& server, const tools::Exam& exam) {
    for (const auto& request : server.requests())
        if (request.path.find(exam.token) != std::string::npos) return true;
    return false;
}

}  // namespace pralo::test
