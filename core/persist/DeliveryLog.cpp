#include "persist/DeliveryLog.hpp"

#include <utility>

namespace pralo {

DeliveryLog::DeliveryLog(std::filesystem::path file, Seconds window,
                         FlushFileSystem flushFileSystem)
    : file_(std::move(file)),
      flushFileSystem_(std::move(flushFileSystem)),
      recent_(file_.parent_path() / journal::recentFileName),
      writes_(std::make_shared<SerialQueue>("pralo.journal"), window, Coalescer::Edge::trailing,
              [this] { write(); }) {}

void DeliveryLog::begin(const std::string& url) {
    const auto content = read();
    const auto recent = recent_.read(url);
    std::vector<std::string> unflushed;
    {
        std::lock_guard writing(writeLock_);
        std::lock_guard guard(stateLock_);
        if (url != url_ || !content || content->url != url) {
            delivered_.clear();
            onDisk_.clear();
        }
        if (content && content->url == url) {
            delivered_.insert(content->delivered.begin(), content->delivered.end());
            onDisk_.insert(content->delivered.begin(), content->delivered.end());
        }
        // What this process or a killed one delivered without naming it yet: the system still
        // holds those files, so they are not fetched again, yet not named before a flush.
        delivered_.insert(recent.begin(), recent.end());
        unrecorded_.clear();
        for (const auto& id : delivered_)
            if (onDisk_.count(id) == 0) unrecorded_.push_back(id);
        url_ = url;
        rebuild_ = true;
        unflushed = unrecorded_;
    }
    recent_.start(url, unflushed);
    writes_.markNow();
}

bool DeliveryLog::contains(const std::string& id) {
    std::lock_guard guard(stateLock_);
    return delivered_.count(id) != 0;
}

std::size_t DeliveryLog::add(const std::string& id) {
    std::size_t count = 0;
    bool added = false;
    {
        std::lock_guard guard(stateLock_);
        added = delivered_.insert(id).second;
        if (added) unrecorded_.push_back(id);
        count = delivered_.size();
    }
    if (added) recent_.add(id);
    writes_.mark();
    return count;
}

std::vector<std::string> DeliveryLog::ids() {
    std::lock_guard guard(stateLock_);
    return {delivered_.begin(), delivered_.end()};
}

std::size_t DeliveryLog::count() {
    std::lock_guard guard(stateLock_);
    return delivered_.size();
}

void DeliveryLog::deliveringInto(const Folder* incoming) {
    if (incoming == nullptr) writes_.flushNow();  // while the folder is still there to flush
    {
        std::lock_guard writing(writeLock_);
        incoming_ = incoming;
    }
    if (incoming == nullptr) return;
    bool waiting = false;
    {
        std::lock_guard guard(stateLock_);
        waiting = !unrecorded_.empty();
    }
    if (waiting) writes_.mark();  // restored unnamed: named once this folder's disk holds them
}

void DeliveryLog::flush() {
    writes_.flushNow();
}

bool DeliveryLog::settled() {
    flush();
    std::lock_guard guard(stateLock_);
    return unrecorded_.empty() && !rebuild_;
}

void DeliveryLog::remove() {
    recent_.remove();  // first: alone, it would speak for a transfer that is over
    journal::remove(file_);
}

std::optional<journal::Content> DeliveryLog::read() const {
    return journal::read(file_);
}

bool DeliveryLog::exists() const {
    return journal::exists(file_);
}

void DeliveryLog::write() {
    std::lock_guard writing(writeLock_);
    std::vector<std::string> added;
    std::vector<std::string> named;
    bool rebuild = false;
    std::string url;
    {
        std::lock_guard guard(stateLock_);
        url = url_;
        rebuild = std::exchange(rebuild_, false);
        added.swap(unrecorded_);
        if (rebuild) named.assign(onDisk_.begin(), onDisk_.end());
    }
    // A delivered image is named only once its file and its name in INCOMING.noindex are on the
    // disk, all of this window's in one flush: after a power loss the journal never names an
    // image whose bytes are gone. When there is no folder to flush, or the flush fails, they
    // stay unnamed and wait for the next one; a journal written anew meanwhile names only what
    // was on the disk already.
    if (!added.empty() && (incoming_ == nullptr || !flushFileSystem_(*incoming_))) {
        std::lock_guard guard(stateLock_);
        unrecorded_.insert(unrecorded_.end(), added.begin(), added.end());
        if (!rebuild) return;
        added.clear();
    }
    if (!added.empty()) {
        std::lock_guard guard(stateLock_);
        onDisk_.insert(added.begin(), added.end());
    }
    if (rebuild) {
        text_.clear();
        for (const auto& id : named) text_.add(id);
    }
    for (const auto& id : added) text_.add(id);
    if (const auto bytes = text_.bytes(url)) journal::writeBytes(file_, *bytes);
}

}  // namespace pralo
