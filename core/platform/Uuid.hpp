#pragma once

#include <string>

namespace pralo {

// A random (version 4) UUID from the OS random source, in canonical upper-case text:
// "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX". Throws PlatformError("errno", ...) only when the OS
// gives no random bytes at all.
std::string newUuid();

}  // namespace pralo
