#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pralo::app {

// What `--help` prints.
extern const std::string_view usageText;

// The options answered before anything else exists: no application object, no window, no claim
// on the running connector and nothing forwarded to it. "--self-test" anywhere among `arguments`
// (those after the program's name) runs the self-test; otherwise the first option decides, so one
// may follow a URL. Qt's own options (-platform NAME, -style NAME...) are left for QApplication.
// Returns the exit status when an option was answered (2 for an unknown option, 1 when the answer
// could not be written); absent when the arguments are requests and the program goes on.
std::optional<int> answerOptions(const std::vector<std::string>& arguments, std::ostream& out,
                                 std::ostream& err);

}  // namespace pralo::app
