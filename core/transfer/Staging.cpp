/*
 * Sets up the folder where downloads wait to be proven, and defines the names and record format by
 * which a cut download is found again. prepareStaging opens both folders and checks them before it
 * lets removeLeftovers delete or unnamedFilesWork create anything inside. There is no index
 * besides the file names: removeLeftovers sorts entries by isPartFileName and partialIdOf, and
 * asks keptPartial whether a partial file and its record belong together and to this transfer.
 */
#include "transfer/Staging.hpp"

#include <vector>

#include "platform/SupportLog.hpp"
#include "platform/Uuid.hpp"
#include "rules/ConnectorError.hpp"

namespace pralo {

// A trailing separator means an empty filename, so "a/b/" steps up to "a/b". The root is its own
// parent, and the comparison with the parent ends the loop there.
std::filesystem::path folderPath(const std::filesystem::path& folder) {
    std::filesystem::path clean = folder;
    while (!clean.has_filename() && clean.has_parent_path() && clean.parent_path() != clean)
        clean = clean.parent_path();
    return clean;
}

DeliveryFolders prepareStaging(const std::filesystem::path& incoming,
                               std::string_view transferKey) {
    const std::filesystem::path chosen = folderPath(incoming);
    const std::string chosenName = chosen.filename().string();
    const auto data = Folder::open(chosen.parent_path());
    // The incoming folder is opened below as a child of its parent, so its last component must be
    // a real name; "." and ".." would not name a child.
    if (!data || chosenName.empty() || chosenName == "." || chosenName == "..")
        throw ConnectorError(Code::folder);

    const std::string stagingName(stagingFolderName);
    const auto made = data->makeChild(stagingName);
    if (!made) throw PlatformError("errno", made.error().value());

    DeliveryFolders folders;
    auto staging = data->openChild(stagingName);
    if (!staging) {
        // Asked only once the open has failed, to tell a link, which is refused as a folder error,
        // from a failure of the system, which keeps its errno.
        const auto named = data->factsAt(stagingName);
        if (named && named->link) throw ConnectorError(Code::folder);
        throw PlatformError("errno", staging.error().value());
    }
    folders.staging = std::move(*staging);
    auto chosenFolder = data->openChild(chosenName);
    if (!chosenFolder) throw ConnectorError(Code::folder);
    folders.incoming = std::move(*chosenFolder);

    // The facts come from the opened folders, not from their paths, so what is checked here is
    // what the run goes on to use, even if a name is pointed elsewhere meanwhile.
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
    // A folder that already existed comes here with its mode untouched: 0755 passes, 0775 is
    // refused.
    if (stagingFacts->othersMayWrite) throw ConnectorError(Code::folder);
    folders.kept = removeLeftovers(folders.staging, transferKey);
    folders.unnamed = unnamedFilesWork(folders.staging);
    return folders;
}

// Judges the shape alone: 41 characters, dashes at 8, 13, 18 and 23, and upper-case hex digits in
// the other places before the suffix. A lower-case UUID does not match, so removeLeftovers leaves
// such a file alone.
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

namespace {

constexpr std::string_view partialSuffix = ".partial";
constexpr std::string_view recordSuffix = ".partial-record";
constexpr std::string_view recordMagic = "pralo-partial 1";

bool hexDigits(std::string_view text, std::size_t count) {
    return text.size() == count &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What `partialFileName` or `partialRecordName` was given, or empty.
std::string_view partialIdOf(std::string_view name) {
    for (const std::string_view suffix : {partialSuffix, recordSuffix}) {
        if (!name.ends_with(suffix)) continue;
        const std::string_view id = name.substr(0, name.size() - suffix.size());
        // The suffix is not enough, because removeLeftovers deletes by this answer:
        // "notes.partial" yields no id, its five characters being too few, and stays where it is.
        if (id.size() >= 20 && id.size() <= 64 &&
            id.find_first_not_of("0123456789abcdefABCDEF-") == std::string_view::npos)
            return id;
    }
    return {};
}

}  // namespace

std::string partialFileName(std::string_view id) {
    return std::string(id) + std::string(partialSuffix);
}

std::string partialRecordName(std::string_view id) {
    return std::string(id) + std::string(recordSuffix);
}

// Writes six lines, the magic and five fields, each ended by a newline. Nothing is escaped: a
// newline inside a field would make a seventh line, and decodePartialRecord would refuse the
// record.
std::string encodePartialRecord(const PartialRecord& record) {
    std::string text(recordMagic);
    for (const std::string& line : {record.transferKey, record.id, std::to_string(record.total),
                                    record.digest, record.type}) {
        text += '\n';
        text += line;
    }
    text += '\n';
    return text;
}

std::optional<PartialRecord> decodePartialRecord(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // every line ends
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (lines.size() != 6 || lines[0] != recordMagic) return std::nullopt;
    PartialRecord record;
    record.transferKey = lines[1];
    record.id = lines[2];
    const std::string_view total = lines[3];
    record.digest = lines[4];
    record.type = lines[5];
    // The id is held to the same rule as file names by a round trip through partialFileName. At
    // most 19 digits keep the total within 64 bits, as 9999999999999999999 is below 2^64. A
    // leading zero is refused, so each number has one spelling, though "0" itself passes.
    if (!hexDigits(record.transferKey, 64) || partialIdOf(partialFileName(record.id)).empty() ||
        !hexDigits(record.digest, 32) || record.type.empty() || total.empty() ||
        total.size() > 19 || total.find_first_not_of("0123456789") != std::string_view::npos ||
        (total.size() > 1 && total.front() == '0'))
        return std::nullopt;
    for (const char c : record.type)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    for (const char c : total)
        record.total = record.total * 10 + static_cast<std::uint64_t>(c - '0');
    return record;
}

std::optional<KeptPartial> keptPartial(const Folder& staging, std::string_view transferKey,
                                       std::string_view id) {
    // No key matches no record, so removeLeftovers called without one, as at the end of a
    // completed run, keeps no partial file.
    if (transferKey.empty()) return std::nullopt;
    const auto recordFile = staging.openOwnFile(partialRecordName(id));
    if (!recordFile) return std::nullopt;
    const auto text = recordFile->readWhole(4096);
    if (!text) return std::nullopt;
    auto record = decodePartialRecord(*text);
    // The record repeats the id its file name carries, so one that was copied or renamed to
    // another image's name is not believed.
    if (!record || record->transferKey != transferKey || record->id != id) return std::nullopt;
    auto file = staging.openOwnFileToWrite(partialFileName(id));
    if (!file) return std::nullopt;
    return KeptPartial{std::move(*file), std::move(*record)};
}

// The record goes first: a stop between the two leaves a partial file without a record, which the
// next removeLeftovers deletes.
void removePartial(const Folder& staging, std::string_view id) {
    (void)staging.remove(partialRecordName(id));
    (void)staging.remove(partialFileName(id));
}

std::unordered_set<std::string> removeLeftovers(const Folder& staging,
                                                std::string_view transferKey) {
    std::unordered_set<std::string> kept;
    const auto names = staging.names();
    // A folder that cannot be listed keeps nothing for this run, so its images are fetched from
    // the start.
    if (!names) return kept;
    std::size_t removed = 0;
    std::size_t partials = 0;
    for (const auto& name : *names) {
        const std::string_view id = partialIdOf(name);
        // A record's write cut short leaves its hidden temporary file.
        const bool recordWrite = name.starts_with('.') &&
                                 name.find(std::string(recordSuffix) + ".") != std::string::npos;
        if (!isPartFileName(name) && id.empty() && !recordWrite) continue;
        const auto facts = staging.factsAt(name);
        // Links, folders and other users' files stay, even under a matching name.
        if (!facts || !facts->regular || !facts->mine) continue;
        // A partial stays while its record binds it to this transfer; each name is judged by
        // the pair, so a record stays only beside its file (and a pair kept is read once).
        if (!id.empty() &&
            (kept.contains(std::string(id)) || keptPartial(staging, transferKey, id))) {
            kept.emplace(id);
            continue;
        }
        // Counts files, not images: a pair of another transfer adds two to partials.
        if (staging.remove(name)) ++(isPartFileName(name) ? removed : partials);
    }
    if (removed > 0)
        supportLog::info("staging: " + std::to_string(removed) +
                         " part files an interrupted run left removed");
    if (partials > 0)
        supportLog::info("staging: " + std::to_string(partials) +
                         " files kept for another transfer removed");
    return kept;
}

// Creating the file is only half the test, since giving it a name can fail on its own. The probe's
// name is a part file's, so one left by a kill before the removal is cleared by the next run.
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

// The fresh UUID gives an image delivered again a new name, so it does not collide with the
// earlier file in a move that never replaces.
std::string deliveredFileName(std::string_view id) {
    return "pralo-connector-" + std::string(id) + "-" + newUuid() + ".dcm";
}

}  // namespace pralo
