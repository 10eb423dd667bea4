// A headless connector for tests that must end a transfer the hard way (SIGKILL): it takes one
// request, or "Retomar", runs the transfer on the connector's own threads with the calling thread
// as the main thread, and exits 0 when the status file says "completed", 1 otherwise. The loopback
// rule takes the port the test's own demo-server got (--loopback-port); --disk-reserve replaces
// the free space downloads leave (0: none, only the disk's own end stops them); --journal-window
// replaces the tests' short window between journal writes (the product's is 1 s);
// --named-part-files proves each instance in a named part file, as where unnamed files are not
// to be had; --keep-partial-from replaces the length from which a cut image's bytes are kept for
// the next run.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "main/Connector.hpp"
#include "support/LoopbackOrigins.hpp"
#include "support/Probes.hpp"
#include "support/QuickTiming.hpp"
#include "support/TempDir.hpp"
#include "support/TestShell.hpp"

namespace {

std::optional<pralo::ServerOrigins> loopbackPortOf(const std::string& text) {
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc{} || end != text.data() + text.size() || port < 1 || port > 65535)
        return std::nullopt;
    return pralo::test::loopbackOn(port);
}

std::optional<std::uint64_t> bytesOf(const std::string& text) {
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    std::string support, incoming, home, port, loopbackPort, request, reserve, window, keepFrom;
    bool resume = false;
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << arg << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--support")
            support = value();
        else if (arg == "--incoming")
            incoming = value();
        else if (arg == "--home")
            home = value();
        else if (arg == "--port")
            port = value();
        else if (arg == "--loopback-port")
            loopbackPort = value();
        else if (arg == "--request")
            request = value();
        else if (arg == "--disk-reserve")
            reserve = value();
        else if (arg == "--journal-window")
            window = value();
        else if (arg == "--keep-partial-from")
            keepFrom = value();
        else if (arg == "--resume")
            resume = true;
        else if (arg == "--named-part-files")
            named = true;
        else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    const auto origins = loopbackPortOf(loopbackPort);
    const auto reserveBytes = bytesOf(reserve);
    const auto windowMs = bytesOf(window);
    const auto keepBytes = bytesOf(keepFrom);
    if (support.empty() || incoming.empty() || home.empty() || port.empty() || !origins ||
        (request.empty() != resume) || (!reserve.empty() && !reserveBytes) ||
        (!window.empty() && !windowMs) || (!keepFrom.empty() && !keepBytes)) {
        std::cerr
            << "usage: transfer-driver --support DIR --incoming DIR --home DIR --port N "
               "--loopback-port N [--disk-reserve BYTES] [--journal-window MS] "
               "[--named-part-files] [--keep-partial-from BYTES] (--request URL | --resume)\n";
        return 2;
    }

    pralo::test::TestShell shell;
    shell.port = port;
    pralo::test::MemorySettings settings;
    settings.setText("incoming", incoming);
    pralo::ConnectorSetup setup;
    setup.shell = &shell;
    setup.settings = &settings;
    setup.support = support;
    setup.home = home;
    setup.applications = home;
    setup.timing = pralo::test::quickTiming();
    if (reserveBytes) setup.timing.diskReserve = *reserveBytes;
    if (keepBytes) setup.timing.keepPartialFrom = *keepBytes;
    if (windowMs) setup.timing.journalWindow = std::chrono::duration<double>(*windowMs / 1000.0);
    setup.origins = *origins;
    setup.unnamedFiles = !named;
    auto connector = pralo::Connector::create(setup);
    connector->finishLaunching();
    if (resume) {
        connector->resume();
    } else {
        connector->open({request});
    }
    shell.runUntil([&] { return !pralo::ConnectorProbe::busy(*connector); },
                   std::chrono::minutes(5));
    shell.drain();
    const auto status = nlohmann::json::parse(
        pralo::test::readFile(std::filesystem::path(support) / "status.json"), nullptr, false);
    const bool completed = status.is_object() && status["phase"] == "completed";
    std::cout << (status.is_object() ? status["phase"].get<std::string>() : "no status") << "\n";
    std::cout.flush();
    std::_Exit(completed ? 0 : 1);  // like the product: nothing is cleaned at exit
}
