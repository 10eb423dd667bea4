#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pralo::test {

// Runs `body` in a child process with a mount namespace of its own, where `mountTmpfs` may put a
// small tmpfs on a folder (another device, or a disk that fills up) without touching the host.
// Returns the child's exit status, or nothing when this machine allows no mount namespace (the
// caller skips then). Only for a process with no other threads: the child gets the calling thread
// alone, and a lock another thread held at the fork (the allocator's) stays held in it forever.
// A test with servers running uses the tmpfs-run program instead.
std::optional<int> inMountNamespace(const std::function<int()>& body);

// Puts the calling process in a mount namespace of its own (through a user namespace mapped to
// itself when it is not root). False when this machine allows neither.
bool enterMountNamespace();

// Inside `inMountNamespace` only: mounts a tmpfs of `bytes` on `folder`.
bool mountTmpfs(const std::filesystem::path& folder, std::size_t bytes);

}  // namespace pralo::test
