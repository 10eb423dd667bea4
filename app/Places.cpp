/*
 * Works out the per-user folders from an environment reader passed in by the caller, falling back
 * to fixed defaults. It only computes paths: nothing here creates a folder or checks that one
 * exists.
 */
#include "app/Places.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/Road.hpp"

namespace pralo::app {

namespace {

std::optional<std::filesystem::path> absoluteVariable(const Environment& env, const char* name) {
    const auto value = env(name);
    // The empty test must precede `front()`, which is undefined on an empty string. A relative
    // value such as "data" counts as unset.
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace

Environment processEnvironment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        // Copied, because a later change to the environment may invalidate the pointer from
        // getenv.
        return std::string(value);
    };
}

std::filesystem::path homeFolder(const Environment& env) {
    if (auto home = absoluteVariable(env, "HOME")) return *home;
    // getpwuid returns null when the user id has no account entry; the root folder is then the
    // last resort.
    if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir)
        return account->pw_dir;
    return "/";
}

std::filesystem::path supportFolder(const Environment& env, const std::filesystem::path& home) {
    if (platformRoad() == Road::macos)
        return home / "Library" / "Application Support" / "Pralo OsiriX";
    const auto data = absoluteVariable(env, "XDG_DATA_HOME");
    return (data ? *data : home / ".local" / "share") / "Pralo OsiriX";
}

std::optional<std::filesystem::path> runtimeFolder(const Environment& env) {
    return absoluteVariable(env, "XDG_RUNTIME_DIR");
}

std::filesystem::path temporaryFolder(const Environment& env) {
    return absoluteVariable(env, "TMPDIR").value_or("/tmp");
}

}  // namespace pralo::app
