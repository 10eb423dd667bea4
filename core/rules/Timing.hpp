#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace pralo {

using Seconds = std::chrono::duration<double>;

// Every time limit, pause and attempt count of the connector in one place. The defaults are the
// product's values; tests shrink them instead of waiting for real minutes.
struct Timing {
    // Server requests held in memory (manifest, progress reports).
    Seconds manifestTimeout{20};
    Seconds reportTimeout{8};
    Seconds requestGrace{5};  // the caller waits this much longer than the request's own limit

    // Instance downloads: the session's limits and the caller's wait.
    Seconds downloadIdle{120};
    Seconds transferLimit{600};
    Seconds downloadWait{610};
    // Free bytes an instance download leaves on the disk it writes to: unset, the transport's
    // `diskReserve`; 0 keeps none, and only the disk's own end stops a body. Tests that fill a
    // small disk shrink it with the disk.
    std::optional<std::uint64_t> diskReserve{};
    // An instance announced at least this long keeps what a cut download received for the next
    // run too (a named partial file and its record in the staging folder); a smaller one is
    // fetched whole again, which costs less than naming and recording it.
    std::uint64_t keepPartialFrom = std::uint64_t{8} << 20;
    // An answer at least this long (announced, or received so far) is digested on a thread of
    // its own beside the writes; a shorter one inline, where a thread would cost more than it
    // saves. Tests lower it to take the threaded road with small files.
    std::uint64_t digestBesideFrom = std::uint64_t{16} << 20;

    // Downloading an instance: attempts, and the pause after failed attempt n is (n + 1) units.
    int downloadAttempts{3};
    Seconds publishPauseUnit{1};

    // Viewer XML-RPC calls.
    Seconds rpcTimeout{2};
    Seconds bankTimeout{1.2};
    Seconds rpcGrace{0.2};

    // Display confirmation. The defined loop is `displayAttempts` rounds with `displayPause`
    // after each. The first pause is `displayPoll` and doubles after each round up to
    // `displayPause`, starting over once the series was opened: quick first answers and a quick
    // look after the open, without asking a viewer busy indexing more often than that loop does,
    // for as long as that loop would take with the viewer's answers.
    Seconds displayPause{0.35};
    int displayAttempts{90};
    Seconds displayPoll{0.05};

    // The window's count and status.json's image phases follow the images at most this often;
    // anything else they show goes at once. Over a slow line a transfer lasts long enough that
    // repainting 20 times a second and rewriting the file 10 times cost more CPU than the images:
    // four repaints a second still move the bar smoothly, and the file is read by support.
    Seconds statusLineWindow{0.25};
    Seconds statusFileWindow{1};

    // The journal names the images delivered within this window in one write, after one flush
    // of the disk: a power loss costs at most the window's images, which are fetched again. A
    // shorter one keeps the disk busy during the transfer for little more safety.
    Seconds journalWindow{1};

    // Progress reports: coalescing window, attempts per message and the pause between them.
    Seconds reportDelay{0.25};
    int reportAttempts{3};
    Seconds reportPause{1};
    std::size_t reportSlice{1000};
};

}  // namespace pralo
