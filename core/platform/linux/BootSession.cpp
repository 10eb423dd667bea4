#include "platform/BootSession.hpp"

#include <fstream>

namespace pralo {

std::optional<std::string> bootSession() {
    // A random UUID the kernel draws at each start.
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (!std::getline(file, id) || id.size() != 36) return std::nullopt;
    return id;
}

}  // namespace pralo
