#include "transfer/Staging.hpp"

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
    const auto data = Folder::open(chosen.parent_path());
    if (!data || chosenName.empty() || chosenName == "." || chosenName == "..")
        throw ConnectorError(Code::folder);

    const std::string stagingName(stagingFolderName);
    const auto made = data->makeChild(stagingName);
    if (!made) throw PlatformError("errno", made.error().value());

    DeliveryFolders folders;
    auto staging = data->openChild(stagingName);
    if (!staging) {
        const auto named = data->factsAt(stagingName);
        if (named && named->link) throw ConnectorError(Code::folder);
        throw PlatformError("errno", staging.error().value());
    }
    folders.staging = std::move(*staging);
    auto chosenFolder = data->openChild(chosenName);
    if (!chosenFolder) throw ConnectorError(Code::folder);
    folders.incoming = std::move(*chosenFolder);

    auto stagingFacts = folders.staging.facts();
    const auto chosenFacts = folders.incoming.facts();
    if (!stagingFacts || !chosenFacts || !stagingFacts->folder || !chosenFacts->folder ||
        stagingFacts->identity.device != chosenFacts->identity.device || !stagingFacts->mine)
        throw ConnectorError(Code::folder);
    // mkdir applies the umask; a folder made here is made exactly owner-only. The mode is read
    // back, not assumed: a file system that ignores modes refuses on the first transfer as on
    // every later one.
    if (*made) {
        stagingFacts = folders.staging.makeOwnerOnly();
        if (!stagingFacts) throw PlatformError("errno", stagingFacts.error().value());
    }
    if (stagingFacts->othersMayWrite) throw ConnectorError(Code::folder);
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
    const auto names = staging.names();
    if (!names) return;
    std::size_t removed = 0;
    for (const auto& name : *names) {
        if (!isPartFileName(name)) continue;
        const auto facts = staging.factsAt(name);
        if (!facts || !facts->regular || !facts->mine) continue;
        if (staging.remove(name)) ++removed;
    }
    if (removed > 0)
        supportLog::info("staging: " + std::to_string(removed) +
                         " part files an interrupted run left removed");
}

bool unnamedFilesWork(const Folder& staging) {
    const auto probe = staging.createUnnamedFile();
    if (!probe) return false;
    const std::string name = partFileName();
    if (!staging.link(*probe, name)) return false;
    (void)staging.remove(name);
    return true;
}

std::string partFileName() {
    return newUuid() + ".part";
}

std::string deliveredFileName(std::string_view id) {
    return "pralo-connector-" + std::string(id) + "-" + newUuid() + ".dcm";
}

}  // namespace pralo
