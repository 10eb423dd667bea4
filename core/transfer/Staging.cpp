#include "transfer/Staging.hpp"

#include "platform/FileAccess.hpp"
#include "platform/SupportLog.hpp"
#include "platform/Uuid.hpp"
#include "rules/ConnectorError.hpp"

namespace pralo {

std::filesystem::path folderPath(const std::filesystem::path& folder) {
    std::filesystem::path clean = folder;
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
    const bool made = makeFolder(data, stagingName, error);
    if (error) throw PlatformError("errno", error.value());

    DeliveryFolders folders;
    folders.staging = data.openChild(stagingName, error);
    if (error) {
        std::error_code unused;
        const auto named = factsAt(data, stagingName, unused);
        if (named && named->link) throw ConnectorError(Code::folder);
        throw PlatformError("errno", error.value());
    }
    folders.incoming = data.openChild(chosenName, error);
    if (error) throw ConnectorError(Code::folder);

    auto staging = factsOf(folders.staging.fd(), error);
    const auto chosenFacts = factsOf(folders.incoming.fd(), error);
    if (!staging || !chosenFacts || !staging->folder || !chosenFacts->folder ||
        staging->identity.device != chosenFacts->identity.device || !staging->mine)
        throw ConnectorError(Code::folder);
    // mkdir applies the umask; a folder made here is made exactly owner-only. The mode is read
    // back, not assumed: a file system that ignores modes refuses on the first transfer as on
    // every later one.
    if (made) {
        if (const auto failed = makeOwnerOnly(folders.staging.fd()))
            throw PlatformError("errno", failed.value());
        staging = factsOf(folders.staging.fd(), error);
        if (!staging) throw PlatformError("errno", error.value());
    }
    if (staging->othersMayWrite) throw ConnectorError(Code::folder);
    removeLeftovers(folders.staging);
    folders.unnamed = unnamedFilesWork(folders.staging);
    return folders;
}

bool isPartFileName(std::string_view name) {
    constexpr std::string_view suffix = ".part";
    if (name.size() != 36 + suffix.size() || !name.ends_with(suffix)) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

void removeLeftovers(const Folder& staging) {
    std::error_code error;
    std::size_t removed = 0;
    for (const auto& name : namesIn(staging, error)) {
        if (!isPartFileName(name)) continue;
        const auto facts = factsAt(staging, name, error);
        if (!facts || facts->folder || facts->link || !facts->mine) continue;
        if (!removeFile(staging, name)) ++removed;
    }
    if (removed > 0)
        supportLog::info("staging: " + std::to_string(removed) +
                         " part files an interrupted run left removed");
}

bool unnamedFilesWork(const Folder& staging) {
    std::error_code error;
    const Descriptor probe = createUnnamedFile(staging, error);
    if (error) return false;
    const std::string name = partFileName();
    if (linkWithoutReplacing(probe, staging, name)) return false;
    (void)removeFile(staging, name);
    return true;
}

std::string partFileName() {
    return newUuid() + ".part";
}

std::string deliveredFileName(std::string_view id) {
    return "pralo-connector-" + std::string(id) + "-" + newUuid() + ".dcm";
}

}  // namespace pralo
