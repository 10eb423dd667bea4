#pragma once

#include <optional>
#include <string>

namespace pralo {

// Names the system's current run, from its start to its next shutdown or crash: what was
// written to a file since is still there to read when the name is the same, flushed to the disk
// or not. Absent when the system does not tell.
std::optional<std::string> bootSession();

}  // namespace pralo
