#include "app/Places.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Folder.hpp"
#include "platform/Road.hpp"
#include "platform/SystemError.hpp"

namespace pralo::app {

namespace {

std::optional<std::filesystem::path> absoluteVariable(const Environment& env, const char* name) {
    const auto value = env(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace

Environment processEnvironment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

std::filesystem::path homeFolder(const Environment& env) {
    if (auto home = absoluteVariable(env, "HOME")) return *home;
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

bool ownerOnlyFolder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::optional<Channel> channelIn(const Environment& env, std::error_code& error,
                                 std::filesystem::path* refused) {
    error.clear();
    std::filesystem::path folder;
    if (auto runtime = absoluteVariable(env, "XDG_RUNTIME_DIR");
        runtime && ownerOnlyFolder(*runtime)) {
        folder = *runtime;
    } else {
        const auto temporary = absoluteVariable(env, "TMPDIR").value_or("/tmp");
        if (Folder::openOwn(temporary)) {
            // Nobody else can make a name in a temporary folder of the user's own (macOS gives
            // each user one).
            folder = temporary / ("pralo-connector-" + std::to_string(::geteuid()));
        } else {
            // In a shared one (/tmp) another account could make the name first, and every start
            // would fail until it went: the support folder, this user's alone, holds it instead.
            const auto support = supportFolder(env, homeFolder(env));
            folder = support / "channel";
            if (const auto own = Folder::openOwn(support); !own) {
                error = own.error();
                if (refused) *refused = support;
                return std::nullopt;
            }
        }
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = lastError();
        } else if (!ownerOnlyFolder(folder)) {
            error = std::make_error_code(std::errc::permission_denied);
        }
    }
    Channel channel{folder, folder / "pralo-connector.socket", folder / "pralo-connector.lock"};
    if (!error && channel.socket.native().size() >= sizeof(sockaddr_un{}.sun_path))
        error = std::make_error_code(std::errc::filename_too_long);
    if (error) {
        if (refused) *refused = folder;
        return std::nullopt;
    }
    return channel;
}

}  // namespace pralo::app
