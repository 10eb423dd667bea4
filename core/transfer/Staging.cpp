/*
 * Prepares the two folders a transfer delivers through and names the files placed in them. The
 * parent folder is opened first and both children are reached through its descriptor, then checked
 * through their own, so the checks apply to the very folders used later. A final probe decides
 * between unnamed files and named part files.
 */
#include "transfer/Staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Uuid.hpp"
#include "rules/ConnectorError.hpp"

namespace pralo {

std::filesystem::path folderPath(const std::filesystem::path& folder) {
    std::filesystem::path clean = folder;
    // Each round drops a trailing separator; the root is its own parent, so the last test ends the
    // loop there.
    while (!clean.has_filename() && clean.has_parent_path() && clean.parent_path() != clean)
        clean = clean.parent_path();
    return clean;
}

DeliveryFolders prepareStaging(const std::filesystem::path& incoming) {
    const std::filesystem::path chosen = folderPath(incoming);
    const std::string chosenName = chosen.filename().string();
    std::error_code error;
    const Folder data = Folder::open(chosen.parent_path(), error);
    if (error || chosenName.empty() || chosenName == "." || chosenName == "..")
        throw ConnectorError(Code::folder);

    const std::string stagingName(stagingFolderName);
    const bool made = ::mkdirat(data.fd(), stagingName.c_str(), 0700) == 0;
    // An existing folder is accepted here and judged by the checks below.
    if (!made && errno != EEXIST) throw PlatformError("errno", errno);

    DeliveryFolders folders;
    folders.staging = data.openChild(stagingName, error);
    if (error) {
        struct stat named {};
        // Looks at the name itself, not its target, to tell a refused link from other failures,
        // which keep their error number.
        const bool link =
            ::fstatat(data.fd(), stagingName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(named.st_mode);
        if (link) throw ConnectorError(Code::folder);
        throw PlatformError("errno", error.value());
    }
    folders.incoming = data.openChild(chosenName, error);
    if (error) throw ConnectorError(Code::folder);

    struct stat staging {};
    struct stat chosenInfo {};
    // The device must match because rename cannot cross file systems.
    if (::fstat(folders.staging.fd(), &staging) != 0 ||
        ::fstat(folders.incoming.fd(), &chosenInfo) != 0 || !S_ISDIR(staging.st_mode) ||
        !S_ISDIR(chosenInfo.st_mode) || staging.st_dev != chosenInfo.st_dev ||
        staging.st_uid != ::geteuid())
        throw ConnectorError(Code::folder);
    // mkdir applies the umask; a folder made here is made exactly owner-only. The mode is read
    // back, not assumed: a file system that ignores modes refuses on the first transfer as on
    // every later one.
    if (made) {
        if (::fchmod(folders.staging.fd(), 0700) != 0) throw PlatformError("errno", errno);
        if (::fstat(folders.staging.fd(), &staging) != 0) throw PlatformError("errno", errno);
    }
    // Reading by others is allowed, writing is not: 0755 passes, 0775 is refused.
    if ((staging.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw ConnectorError(Code::folder);
    folders.unnamed = unnamedFilesWork(folders.staging);
    return folders;
}

// False is an answer, not a failure: the run then uses named part files. The name is freshly
// random, so a failed link is not down to an older file.
bool unnamedFilesWork(const Folder& staging) {
    std::error_code error;
    const Descriptor probe = createUnnamedFile(staging, error);
    if (error) return false;
    const std::string name = partFileName();
    if (linkWithoutReplacing(probe, staging, name)) return false;
    ::unlinkat(staging.fd(), name.c_str(), 0);
    return true;
}

std::string partFileName() {
    return newUuid() + ".part";
}

// The fresh UUID keeps names apart when the same id is delivered twice.
std::string deliveredFileName(std::string_view id) {
    return "pralo-connector-" + std::string(id) + "-" + newUuid() + ".dcm";
}

}  // namespace pralo
