/*
 * Rebuilds or drops the state a download resumes from, keeping the file, byte count, digest and
 * first bytes in step. `adopt` fills them by reading a file, `clear` empties everything, and
 * `startOver` keeps the file and what the first answer announced.
 */
#include "net/PartialDownload.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace pralo {

void PartialDownload::clear() {
    file_ = File();
    kept_ = 0;
    total_ = 0;
    announced_.clear();
    contentType_.clear();
    head_.clear();
    digest_.restart();
}

bool PartialDownload::adopt(File file, std::uint64_t total, std::string digest, std::string type) {
    clear();
    const auto facts = file.facts();
    if (!facts || facts->size == 0 || facts->size >= total) return false;
    const auto buffer = std::make_unique_for_overwrite<char[]>(digestReadSize);
    std::uint64_t at = 0;
    while (at < facts->size) {
        const auto n = file.readAt(at, buffer.get(), digestReadSize);
        if (!n || *n == 0) {
            clear();
            return false;
        }
        digest_.update(buffer.get(), *n);
        if (head_.size() < keptHeadBytes)
            head_.append(buffer.get(), std::min(*n, keptHeadBytes - head_.size()));
        at += *n;
    }
    file_ = std::move(file);
    kept_ = at;
    total_ = total;
    announced_ = std::move(digest);
    contentType_ = std::move(type);
    return resumable();
}

Result<void> PartialDownload::startOver() {
    kept_ = 0;
    head_.clear();
    digest_.restart();
    if (!file_) return done();
    if (auto cut = file_.resize(0); !cut) return cut;
    // Cutting a file does not move its offset: without the seek, a sequential write would land
    // past the new end and leave zeros before it.
    return file_.seekTo(0);
}

}  // namespace pralo
