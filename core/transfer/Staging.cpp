#include "transfer/Staging.hpp"

#include <sys/stat.h>

#include "platform/Files.hpp"
#include "platform/Uuid.hpp"
#include "rules/ConnectorError.hpp"

namespace pralo {

std::filesystem::path folderPath(const std::filesystem::path& folder) {
    std::filesystem::path clean = folder;
    while (!clean.has_filename() && clean.has_parent_path() && clean.parent_path() != clean)
        clean = clean.parent_path();
    return clean;
}

std::filesystem::path prepareStaging(const std::filesystem::path& incoming) {
    const std::filesystem::path chosen = folderPath(incoming);
    const std::filesystem::path staging = chosen.parent_path() / stagingFolderName;
    if (const std::error_code failure = createPrivateFolders(staging))
        throw PlatformError("errno", failure.value());

    struct stat stagingInfo {};
    struct stat chosenInfo {};
    const bool ok = ::lstat(staging.c_str(), &stagingInfo) == 0 &&
                    ::lstat(chosen.c_str(), &chosenInfo) == 0 &&
                    stagingInfo.st_dev == chosenInfo.st_dev && S_ISDIR(stagingInfo.st_mode) &&
                    S_ISDIR(chosenInfo.st_mode);
    if (!ok) throw ConnectorError("folder");
    return staging;
}

std::filesystem::path partFilePath(const std::filesystem::path& staging) {
    return staging / (newUuid() + ".part");
}

std::filesystem::path deliveredFilePath(const std::filesystem::path& incoming,
                                        std::string_view id) {
    return folderPath(incoming) / ("pralo-connector-" + std::string(id) + "-" + newUuid() + ".dcm");
}

}  // namespace pralo
