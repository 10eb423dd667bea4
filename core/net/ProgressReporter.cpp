/*
 * Merges progress facts into one entry per manifest URL and sends them later in batches. submit()
 * updates the map under the lock, then marks the coalescer, whose callback runs flush(). That
 * takes the whole map and sends with the lock released, so a slow exchange does not hold up
 * submitters, and facts arriving meanwhile gather for a later flush.
 */
#include "net/ProgressReporter.hpp"

#include <algorithm>

namespace pralo {

std::shared_ptr<ProgressReporter> ProgressReporter::create(Send send, const Timing& timing) {
    return std::shared_ptr<ProgressReporter>(new ProgressReporter(std::move(send), timing));
}

// A slice of zero would keep the loop in flush() from advancing, so it becomes one.
ProgressReporter::ProgressReporter(Send send, const Timing& timing)
    : send_(std::move(send)),
      slice_(std::max<std::size_t>(1, timing.reportSlice)),
      sends_(std::make_shared<SerialQueue>("pralo.progress"), timing.reportDelay,
             Coalescer::Edge::trailing, [this] { flush(); }) {}

void ProgressReporter::submit(const ApprovedManifest& manifest, const std::vector<std::string>& ids,
                              const std::string& error, bool display) {
    {
        std::lock_guard guard(lock_);
        auto [entry, added] = pending_.try_emplace(manifest.url);
        Pending& pending = entry->second;
        if (added) pending.manifest = manifest;
        // The set drops repeated ids and sorts them, so they are not sent in the order submitted.
        pending.ids.insert(ids.begin(), ids.end());
        if (!error.empty()) pending.error = error;
        pending.display = pending.display || display;
    }
    if (display) {
        sends_.markSoon();
    } else {
        sends_.mark();
    }
}

void ProgressReporter::flush() {
    // A send may drop the last hold on the reporter's owner, and so on the reporter: it goes once
    // this flush is over, not in the middle of it.
    const auto keep = weak_from_this().lock();
    if (!keep) return;  // going already, and waiting for this flush
    std::map<std::string, Pending> batch;
    {
        std::lock_guard guard(lock_);
        batch.swap(pending_);
    }
    for (const auto& [key, pending] : batch) {
        const std::vector<std::string> ids(pending.ids.begin(), pending.ids.end());
        // Without ids the loop below would send nothing, losing the error or the display flag.
        if (ids.empty()) {
            send_(pending.manifest, ids, pending.error, pending.display);
            continue;
        }
        // Five ids in slices of two go as 2, 2 and 1, each repeating the error and display flag.
        for (std::size_t start = 0; start < ids.size(); start += slice_) {
            const auto end =
                ids.begin() + static_cast<std::ptrdiff_t>(std::min(start + slice_, ids.size()));
            const std::vector<std::string> slice(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                                 end);
            send_(pending.manifest, slice, pending.error, pending.display);
        }
    }
}

}  // namespace pralo
