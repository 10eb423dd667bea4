#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "platform/File.hpp"
#include "platform/Result.hpp"

// Inside platform only: what File and Folder share of a descriptor.
namespace pralo {

FileFacts factsFrom(const struct stat& info);
Result<FileFacts> factsOfDescriptor(int fd);
// 0600 for a file, 0700 for a folder, exactly; what it is then.
Result<FileFacts> makeDescriptorOwnerOnly(int fd);
Result<std::optional<std::uint64_t>> freeBytesOf(int fd);

}  // namespace pralo
