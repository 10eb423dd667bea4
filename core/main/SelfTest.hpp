#pragma once

#include <iosfwd>

namespace pralo {

// Checks the built-in safety rules on fixed inputs: manifest URL approval on both server origins,
// the UID pattern, the viewer reply check and the viewer folder rule. Needs no network, viewer or
// settings; only makes a few empty folders under the system's temporary folder. On success writes
// the one success line to `out` and returns 0; otherwise stops at the first failing check, names
// it on `err` and returns 1.
int runSelfTest(std::ostream& out, std::ostream& err);

}  // namespace pralo
