#include "persist/DeliveryLog.hpp"

#include <utility>

#include "platform/Folder.hpp"

namespace pralo {

DeliveryLog::DeliveryLog(std::filesystem::path file, Seconds window)
    : file_(std::move(file)),
      writes_(std::make_shared<SerialQueue>("pralo.journal"), window, Coalescer::Edge::trailing,
              [this] { write(); }) {}

void DeliveryLog::begin(const std::string& url) {
    const auto content = read();
    {
        std::lock_guard guard(stateLock_);
        if (content && content->url == url) {
            delivered_.insert(content->delivered.begin(), content->delivered.end());
        } else {
            delivered_.clear();
        }
        url_ = url;
        unrecorded_.clear();
        rebuild_ = true;
    }
    writes_.markNow();
}

bool DeliveryLog::contains(const std::string& id) {
    std::lock_guard guard(stateLock_);
    return delivered_.count(id) != 0;
}

std::size_t DeliveryLog::add(const std::string& id) {
    std::size_t count = 0;
    {
        std::lock_guard guard(stateLock_);
        if (delivered_.insert(id).second) unrecorded_.push_back(id);
        count = delivered_.size();
    }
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
    std::lock_guard writing(writeLock_);
    incoming_ = incoming;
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
    bool rebuild = false;
    std::string url;
    {
        std::lock_guard guard(stateLock_);
        url = url_;
        rebuild = std::exchange(rebuild_, false);
        if (rebuild) {
            added.assign(delivered_.begin(), delivered_.end());
            unrecorded_.clear();
        } else {
            added.swap(unrecorded_);
        }
    }
    // A delivered image is named only once its file and its name in INCOMING.noindex are on the
    // disk, all of this window's in one flush: after a power loss the journal never names an
    // image whose bytes are gone. Ids restored from a journal were on the disk already. When
    // the flush fails they stay unnamed and wait for the next one; a resume fetches them again.
    if (!rebuild && !added.empty() && (incoming_ == nullptr || syncFileSystem(*incoming_))) {
        std::lock_guard guard(stateLock_);
        unrecorded_.insert(unrecorded_.end(), added.begin(), added.end());
        return;
    }
    if (rebuild) text_.clear();
    for (const auto& id : added) text_.add(id);
    if (const auto bytes = text_.bytes(url)) journal::writeBytes(file_, *bytes);
}

}  // namespace pralo
