#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pralo::tools {

// The make-exam program without its process: `arguments` excludes the program name. Writes one
// line per exam to `out` (token, tab, exam folder, tab, instance count) and errors to `err`.
// Returns the exit code: 0 done, 1 writing failed, 2 bad arguments.
int runMakeExam(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace pralo::tools
