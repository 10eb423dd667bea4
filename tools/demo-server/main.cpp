// demo-server: serves exams written in the make-exam layout as the reporting server would, over
// HTTP or HTTPS, and misbehaves on demand.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "demo-server/Certificates.hpp"
#include "demo-server/DemoServer.hpp"

namespace {

// Printed whole by --help. The options are read in main and the SPEC switches by parseFault, so a
// change to either has to be made in this text too.
constexpr std::string_view usage = R"(usage: demo-server [options]

Serves every exam under the root folder as the reporting server's API:
  GET  /api/osirix-connector/<token>/manifest     <root>/<token>/manifest.json
  GET  /api/osirix-connector/<token>/files/<id>   <root>/<token>/files/<id>
  POST /api/osirix-connector/<token>/progress     recorded (and logged with --progress-log)
  GET  /exams/<token>                             the exam's page: its pralo-osirix link

options:
  --root DIR              folder of exams (default: the current folder)
  --host ADDRESS          address to listen on (default 127.0.0.1)
  --port N                port (default 8080; 0 takes any free port)
  --tls-cert FILE         serve HTTPS with this certificate (PEM) ...
  --tls-key FILE          ... and this private key (PEM)
  --tls-generate DIR      serve HTTPS with a new throwaway CA and certificate written to DIR;
                          clients trust DIR/ca.pem
  --progress-log FILE     append every accepted progress report to FILE as a JSON line
  --token-fault TOKEN=SPEC     misbehave for every request of a transfer token
  --instance-fault ID=SPEC     misbehave for one instance (wins over the token's)
  --help                  this text

SPEC is a comma-separated list of switches:
  status=N          answer with status N instead of the resource
  redirect=URL      answer 302 (or status=3xx) pointing to URL
  md5=wrong|missing|malformed|upper    the X-Dicom-MD5 header sent
  content-type=TEXT the Content-Type sent (empty: an empty field)
  truncate=N        send only the first N bytes, as a complete answer
  not-dicom         overwrite the DICM marker (the digest matches what is sent)
  delay=SECONDS     silence before answering
  drip=SECONDS      pause before each piece of the body (drip-piece=N bytes, default 1024)
  close-after=N     close the connection once the body reaches byte N of the file (a
                    ranged answer starting past it closes after its head)
  padding=N         append N blanks, sent chunked without a length
  endless           a body that never ends (also after status=N), sent chunked
  file-of=ID        answer an instance with the file (and digest) of instance ID
  fail-first=N      only the first N requests misbehave (503 when nothing else is given)
  no-cookie         the manifest answer sets no cookie
  no-ranges         answer a Range request for an instance with a 200 of the whole
  range-total=N     a 206 names N as the total instead of the file's length
  range-md5=wrong   a 206 carries another X-Dicom-MD5
  (the range switches outlast fail-first; a single Range otherwise gets a 206, or a 416 past
  the end)

Example:
  demo-server --root exams --instance-fault 0123456789abcdef0123=md5=wrong
)";

// Ends the process with status 2 for a bad command line; main returns 1 when the server cannot
// start. Being noreturn, it lets callers go on as if the checked condition held.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "demo-server: " << message << "\n(see demo-server --help)\n";
    std::exit(2);
}

// Splits at the first equals sign only, because the spec has its own: "abc=md5=wrong" gives "abc"
// and "md5=wrong". An empty target is refused, while an empty spec is passed on to parseFault.
std::pair<std::string, std::string> splitTarget(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) fail("a fault is written TARGET=SPEC");
    return {text.substr(0, equals), text.substr(equals + 1)};
}

}  // namespace

int main(int argc, char** argv) {
    pralo::tools::DemoServerOptions options;
    options.root = std::filesystem::current_path();
    std::optional<std::filesystem::path> generateIn;
    std::vector<std::pair<std::string, pralo::tools::Fault>> tokenFaults;
    std::vector<std::pair<std::string, pralo::tools::Fault>> instanceFaults;

    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument and moves i onto it, so the loop does not read it as an option.
        // It is taken whatever it looks like: "--root --port" makes "--port" the root folder.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) fail(arg + " needs a value");
            return args[++i];
        };
        try {
            if (arg == "--help" || arg == "-h") {
                // Acts as soon as it is reached: a mistake before it still ends with status 2, and
                // what follows it is not looked at.
                std::cout << usage;
                return 0;
            } else if (arg == "--root") {
                options.root = value();
            } else if (arg == "--host") {
                options.host = value();
            } else if (arg == "--port") {
                const std::string& text = value();
                std::size_t used = 0;
                // stoi stops at the first character that is no digit, so the count of characters
                // used is compared with the length: "80a" gives 80 with 2 of 3 used and is
                // refused. Text without a number throws invalid_argument and a huge one
                // out_of_range, both caught below.
                options.port = std::stoi(text, &used);
                if (used != text.size() || options.port < 0 || options.port > 65535)
                    fail("--port needs a number from 0 to 65535");
            } else if (arg == "--tls-cert") {
                options.certificate = value();
            } else if (arg == "--tls-key") {
                options.privateKey = value();
            } else if (arg == "--tls-generate") {
                generateIn = value();
            } else if (arg == "--progress-log") {
                options.progressLog = value();
            } else if (arg == "--token-fault") {
                auto [target, spec] = splitTarget(value());
                // Faults are collected here and handed over later, in command-line order, because
                // the server is built only once all options are known.
                tokenFaults.emplace_back(target, pralo::tools::parseFault(spec));
            } else if (arg == "--instance-fault") {
                auto [target, spec] = splitTarget(value());
                instanceFaults.emplace_back(target, pralo::tools::parseFault(spec));
            } else {
                fail("unknown option " + arg);
            }
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        } catch (const std::out_of_range&) {
            // arg was bound before value() moved i, so the message still names the option and not
            // its value.
            fail(arg + ": value out of range");
        }
    }
    // Checked after the loop, so the two options may come in either order.
    if (options.certificate.has_value() != options.privateKey.has_value())
        fail("--tls-cert and --tls-key go together");
    if (generateIn) {
        if (options.certificate) fail("--tls-generate replaces --tls-cert and --tls-key");
        const auto files = pralo::tools::makeLoopbackCertificates(*generateIn);
        // From here on generated files are treated like ones named on the command line.
        options.certificate = files.certificate;
        options.privateKey = files.privateKey;
        std::cout << "trust this CA: " << files.authority.string() << std::endl;
    }

    // Signals are taken by sigwait below, not by a handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the server exists, because a thread inherits the signal mask of the one that
    // creates it. A thread with SIGTERM unblocked would let the default action end the process
    // before stop() ran. A signal that arrives during start() stays pending until sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    pralo::tools::DemoServer server(options);
    // Set before start(), so the very first request already meets them.
    for (auto& [token, fault] : tokenFaults) server.setTokenFault(token, fault);
    for (auto& [id, fault] : instanceFaults) server.setInstanceFault(id, fault);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    // Asked for after start(), since with --port 0 the port is settled only by binding. endl
    // flushes, so a script reading through a pipe gets the line at once.
    std::cout << "listening on " << server.origin() << std::endl;
    std::error_code ec;
    // With ec, a root that cannot be opened lists nothing instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(options.root, ec)) {
        // Only a folder with a manifest is listed. make-exam writes the manifest last, so an exam
        // still being written does not show up. The list is printed once and not renewed.
        if (std::filesystem::exists(entry.path() / "manifest.json", ec))
            std::cout << server.manifestUrl(entry.path().filename().string()) << std::endl;
    }

    int received = 0;
    // Sleeps until SIGINT or SIGTERM and takes it off the pending set. Both stay blocked
    // afterwards, so a second Ctrl-C does not cut stop() short.
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
