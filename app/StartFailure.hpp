#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace pralo::app {

// Why a start could neither become the running connector nor hand its requests over.
enum class StartProblem {
    privateFolder,  // no owner-only folder for the channel
    supportFolder,  // the folder for the journal, the status file and the log cannot be trusted
    channel,        // the lock or the socket cannot be used, or listening failed
    unanswered,     // another connector was reached but did not take the requests
    unconfirmed,    // another connector took the requests but did not confirm them
};

struct StartFailure {
    StartProblem problem;
    std::string detail;        // technical (errno text, path), for support: never a request
    bool requestLost = false;  // an exam request came with this start and is dropped
};

// Whether `arguments` hold a request of the connector's own scheme.
bool carriesRequest(const std::vector<std::string>& arguments);
// What a start was given, for the log: how many arguments and requests, never what they hold.
std::string describeArguments(const std::vector<std::string>& arguments);

// A start the browser made has nobody reading its standard error: the failure goes there and to
// the user in a message box, which this returns from once it is closed. Makes the QApplication
// from `argc` and `argv` when there is none yet. Returns the program's exit status (never 0).
int reportStartFailure(const StartFailure& failure, int& argc, char** argv, std::ostream& errors);

}  // namespace pralo::app
