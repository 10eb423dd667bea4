// viewer-sim: the DICOM viewer's stand-in, for demonstrations and tests on machines without one.
#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string_view>

#include "viewer-sim/ViewerSim.hpp"

namespace {

constexpr std::string_view usage =
    "usage: viewer-sim [options]\n"
    "  --base DIR            the data folder is DIR/\"Horos Data\" (default: the current folder)\n"
    "  --data-folder PATH    the data folder itself\n"
    "  --port N              XML-RPC port on [::1] (default 8080; 0 takes a free one)\n"
    "  --scan-ms N           how often INCOMING.noindex is scanned (default 500)\n"
    "  --index-delay-ms N    how long indexing one file takes (default 0)\n"
    "  --slow-ms N           every answer comes N ms late\n"
    "  --silent              take calls and never answer them\n"
    "  --no-rpc              XML-RPC switched off: nothing listens on the port\n"
    "  --never-index         leave INCOMING.noindex alone\n"
    "  --never-display       \"DisplaySeries\" opens nothing\n"
    "  --malformed           answers that are not well-formed XML\n"
    "  --front-image PATH    what \"PathToFrontDCM\" answers\n"
    "  --quiet               do not print the calls received\n"
    "  --cheap-index FILE    the connector's files of manifest FILE go into the database\n"
    "                        unread (benchmarks: indexing then costs next to nothing)\n";

// Succeeds only when the whole text is one non-negative decimal int. "12ms" fails because parsing
// stops at the 'm', "-5" parses but fails the last test, and empty text or a number too large for
// int comes back as an error. A rejected negative has still been written to value, so callers must
// look at the result first.
bool number(std::string_view text, int& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    pralo::tools::ViewerSimOptions options;
    std::filesystem::path base = ".";
    std::optional<std::filesystem::path> dataFolder;
    bool rpc = true, indexing = true, displaying = true, malformed = false, quiet = false,
         silent = false;
    int slow = 0;
    std::optional<std::filesystem::path> frontImage;
    std::optional<std::filesystem::path> cheapIndex;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        int value = 0;
        // Parses the argument after the current option, hands it to apply and steps i past it.
        // When the number is absent or bad, neither apply nor the step happens, so the option
        // itself is what the error message names.
        const auto numeric = [&](auto apply) {
            if (!hasValue || !number(argv[i + 1], value)) return false;
            apply(value);
            ++i;
            return true;
        };
        bool ok = true;
        // Options that take text test hasValue here, so "--base" as the last argument matches no
        // branch and ends in the final else as a bad argument.
        if (arg == "--base" && hasValue) {
            base = argv[++i];
        } else if (arg == "--data-folder" && hasValue) {
            dataFolder = argv[++i];
        } else if (arg == "--port") {
            // The range test runs after the port is stored: 65536 reaches options.port, but ok
            // turns false and the program exits before using it.
            ok = numeric([&](int v) { options.port = v; }) && options.port <= 65535;
        } else if (arg == "--scan-ms") {
            ok = numeric([&](int v) { options.scanInterval = std::chrono::milliseconds(v); });
        } else if (arg == "--index-delay-ms") {
            ok = numeric([&](int v) { options.indexDelay = std::chrono::milliseconds(v); });
        } else if (arg == "--slow-ms") {
            ok = numeric([&](int v) { slow = v; });
        } else if (arg == "--silent") {
            silent = true;
        } else if (arg == "--no-rpc") {
            rpc = false;
        } else if (arg == "--never-index") {
            indexing = false;
        } else if (arg == "--never-display") {
            displaying = false;
        } else if (arg == "--malformed") {
            malformed = true;
        } else if (arg == "--front-image" && hasValue) {
            frontImage = argv[++i];
        } else if (arg == "--cheap-index" && hasValue) {
            cheapIndex = argv[++i];
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            // Arguments are handled in order, so a bad one before "--help" still ends with status
            // 2.
            std::cout << usage;
            return 0;
        } else {
            ok = false;
        }
        if (!ok) {
            std::cerr << "viewer-sim: bad argument " << arg << "\n" << usage;
            return 2;
        }
    }
    // "--data-folder" wins over "--base" in whichever order they were given.
    options.dataFolder = dataFolder ? *dataFolder : base / "Horos Data";

    // Static storage lets the lambda below use the mutex without capturing it. Calls arrive on the
    // server's threads, and the lock keeps each printed line whole.
    static std::mutex printing;
    if (!quiet)
        options.onCall = [](const pralo::tools::ViewerCall& call) {
            std::lock_guard held(printing);
            std::cout << "call " << call.method;
            // The map is sorted by key, so parameters print in name order, not in the order sent.
            for (const auto& [name, value] : call.params) std::cout << ' ' << name << '=' << value;
            std::cout << std::endl;
        };

    // The stand-in's threads inherit the blocked signals; only the main thread takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Must come before the viewer is built, since a thread takes its signal mask from its creator
    // at the start. sigwait below also needs both signals blocked; one that arrives early stays
    // pending until then.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        if (cheapIndex) options.knownFiles = pralo::tools::manifestFiles(*cheapIndex);
        pralo::tools::ViewerSim viewer(options);
        viewer.setIndexing(indexing);
        viewer.setDisplaying(displaying);
        viewer.setMalformedReplies(malformed);
        viewer.setReplyDelay(std::chrono::milliseconds(slow));
        viewer.setSilent(silent);
        viewer.setFrontImage(frontImage);
        if (!rpc) viewer.setRpcEnabled(false);
        {
            // The server may already be reporting calls, so this line takes the same lock.
            std::lock_guard held(printing);
            // Asks the viewer for the port, because with "--port 0" the options do not hold the
            // one taken.
            std::cout << "viewer-sim: XML-RPC " << (rpc ? "on" : "off (would be)")
                      << " [::1]:" << viewer.port() << ", data folder "
                      << viewer.dataFolder().string() << std::endl;
        }
        int received = 0;
        // Blocks until SIGINT or SIGTERM; leaving the try block then destroys the viewer before
        // the program returns 0.
        sigwait(&stop, &received);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
