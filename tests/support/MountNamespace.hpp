#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pralo::test {

// Runs `body` in a child process with a mount namespace of its own, where `mountTmpfs` may put a
// small tmpfs on a folder (another device, or a disk that fills up) without touching the host.
// Returns the child's exit status, or nothing when this machine allows no mount namespace (the
// caller skips then). The body must not start threads of the parent's objects.
std::optional<int> inMountNamespace(const std::function<int()>& body);

// Inside `inMountNamespace` only: mounts a tmpfs of `bytes` on `folder`.
bool mountTmpfs(const std::filesystem::path& folder, std::size_t bytes);

}  // namespace pralo::test
