/*
 * Makes a cut image download continuable by a later run. The constructor offers an earlier run's
 * file to the PartialDownload, then hooks its onWhole, through which record names the file and
 * writes its record. recorded_ and named_ follow what lies in the staging folder, and the
 * destructor decides by them and by the bytes kept what stays. Folder, strings and PartialDownload
 * are held by reference and must outlive the object.
 */
#include "transfer/KeptAcrossRuns.hpp"

#include <utility>

#include "platform/SupportLog.hpp"
#include "transfer/Staging.hpp"

namespace pralo {

KeptAcrossRuns::KeptAcrossRuns(const Folder& staging, const std::string& key, const std::string& id,
                               std::uint64_t from, const std::string* part, bool earlier,
                               const std::string& about, PartialDownload& partial)
    : staging_(staging),
      key_(key),
      id_(id),
      name_(partialFileName(id)),
      from_(from),
      part_(part),
      partial_(partial) {
    if (earlier) {
        if (auto kept = keptPartial(staging_, key_, id_)) {
            recorded_ = partial_.adopt(std::move(kept->file), kept->record.total,
                                       kept->record.digest, kept->record.type);
        }
        named_ = recorded_;
        if (recorded_) {
            supportLog::info(about + "image " + id_ + ": taking up " +
                             std::to_string(partial_.kept()) + " of " +
                             std::to_string(partial_.total()) + " bytes an earlier run kept");
        } else {
            removePartial(staging_, id_);
        }
    }
    // The callback captures this, so the destructor clears it before anything else: partial_
    // belongs to the caller and lives on.
    partial_.onWhole = [this](const PartialDownload::Whole& whole) { record(whole); };
}

KeptAcrossRuns::~KeptAcrossRuns() {
    partial_.onWhole = nullptr;
    if (recorded_ && partial_.kept() > 0) return;  // for the next run
    if (recorded_) (void)staging_.remove(partialRecordName(id_));
    if (named_) (void)staging_.remove(name_);
}

// Only the record goes here. The file keeps its name for the move into the incoming folder; if
// that fails before moved() is called, the destructor removes it.
void KeptAcrossRuns::proven() {
    if (recorded_) (void)staging_.remove(partialRecordName(id_));
    recorded_ = false;
}

void KeptAcrossRuns::record(const PartialDownload::Whole& whole) noexcept {
    try {
        if (whole.total < from_) {  // cheaper fetched again whole than named and recorded
            if (recorded_) (void)staging_.remove(partialRecordName(id_));
            recorded_ = false;
            return;
        }
        if (!namesFile(whole.file)) {
            // The name, if any, stands for an earlier attempt's file, which is gone.
            bool given = false;
            if (part_ != nullptr) {
                given = static_cast<bool>(staging_.renameReplacing(*part_, name_));
            } else {
                if (named_) (void)staging_.remove(name_);
                given = static_cast<bool>(staging_.link(whole.file, name_));
            }
            // After a failed rename an earlier file still bears the name, so named_ stays set and
            // the destructor can remove it. On the linking road that name was removed first.
            named_ = given || (named_ && part_ != nullptr);
            if (!given) {
                if (recorded_) (void)staging_.remove(partialRecordName(id_));
                recorded_ = false;
                return;
            }
        }
        const PartialRecord record{key_, id_, whole.total, std::string(whole.digest),
                                   std::string(whole.type)};
        recorded_ = static_cast<bool>(
            staging_.writeAtomically(partialRecordName(id_), encodePartialRecord(record)));
    } catch (...) {
        recorded_ = false;  // kept for this run's attempts only
    }
}

// Compares identities, not names, since a new attempt may write to another file; facts that cannot
// be read count as no match.
bool KeptAcrossRuns::namesFile(const File& file) const {
    if (!named_) return false;
    const auto facts = file.facts();
    const auto named = staging_.factsAt(name_);
    return facts && named && named->identity == facts->identity;
}

}  // namespace pralo
