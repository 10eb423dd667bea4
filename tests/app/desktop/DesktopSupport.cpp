#include "DesktopSupport.hpp"

#include <cctype>

#include "support/TempDir.hpp"

namespace pralo::test {

Timing shortTiming() {
    Timing t;
    t.manifestTimeout = Seconds(5);
    t.requestGrace = Seconds(1);
    t.reportTimeout = Seconds(2);
    t.downloadIdle = Seconds(5);
    t.downloadWait = Seconds(10);
    t.publishPauseUnit = Seconds(0.01);
    t.rpcTimeout = Seconds(0.5);
    t.bankTimeout = Seconds(0.3);
    t.rpcGrace = Seconds(0.1);
    t.displayPause = Seconds(0.02);
    t.displayAttempts = 100;
    t.reportDelay = Seconds(0.02);
    t.reportPause = Seconds(0.01);
    return t;
}

std::string percentEncoded(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string requestFor(const std::string& manifestUrl) {
    return "pralo-osirix://download?url=" + percentEncoded(manifestUrl);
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
