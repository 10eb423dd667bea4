#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "persist/Journal.hpp"
#include "persist/RecentDeliveries.hpp"
#include "platform/Coalescer.hpp"
#include "platform/Folder.hpp"
#include "rules/Timing.hpp"

namespace pralo {

// What reached the viewer's incoming folder for the transfer at hand, and the journal that lets
// a later start resume it. The journal names a delivered image only once its file is on the disk:
// the ids delivered within a window are flushed in one step of the incoming file system, and only
// then written, durably. Between two journal writes each image is also named in the record of
// recent deliveries as it arrives, so a connector killed meanwhile fetches again only the images
// it had in flight. Every member is safe to call from any thread.
class DeliveryLog {
  public:
    // How the incoming folder's file system is flushed; tests make it fail.
    using FlushFileSystem = std::function<Result<void>(const Folder&)>;

    // The journal at `file`; a run of deliveries rewrites it at most once per `window`.
    DeliveryLog(
        std::filesystem::path file, Seconds window,
        FlushFileSystem flushFileSystem = [](const Folder& folder) {
            return folder.syncFileSystem();
        });
    DeliveryLog(const DeliveryLog&) = delete;
    DeliveryLog& operator=(const DeliveryLog&) = delete;

    // Starts recording the transfer of `url`. The ids of a journal for the same URL, and of a
    // record of recent deliveries for it written since the system started, join the delivered
    // set; any other journal, or none, empties it. The journal is rewritten at once, naming only
    // what is known to be on the disk.
    void begin(const std::string& url);

    [[nodiscard]] bool contains(const std::string& id);
    // Adds `id` and returns how many are delivered now; the journal is written within the window.
    std::size_t add(const std::string& id);
    [[nodiscard]] std::vector<std::string> ids();
    [[nodiscard]] std::size_t count();

    // The folder the run moves delivered files into, while it does (null once it stopped, which
    // first writes what is due while that folder is still there to flush).
    void deliveringInto(const Folder* incoming);
    // Writes what is due now and waits for a write under way: before an outcome is told, and
    // before the program ends.
    void flush();
    // `flush`, then whether the journal names every image delivered: only then may it go.
    [[nodiscard]] bool settled();
    // The transfer is over: the journal goes, and the record of recent deliveries first.
    void remove();

    // The journal on the disk, as a start or a resume finds it.
    [[nodiscard]] std::optional<journal::Content> read() const;
    [[nodiscard]] bool exists() const;
    const std::filesystem::path& file() const { return file_; }

  private:
    void write();  // the coalescer's flush

    const std::filesystem::path file_;
    const FlushFileSystem flushFileSystem_;
    RecentDeliveries recent_;

    std::mutex stateLock_;  // guards url_, delivered_, onDisk_, unrecorded_ and rebuild_
    std::string url_;
    std::unordered_set<std::string> delivered_;
    // Those of delivered_ the disk is known to hold: all the journal may name.
    std::unordered_set<std::string> onDisk_;
    std::vector<std::string> unrecorded_;  // delivered_ less onDisk_, not yet in text_
    bool rebuild_ = true;                  // the journal must be written anew from onDisk_

    // One write at a time, each taking under stateLock_ only the ids delivered since the last and
    // encoding them outside it, so a worker never waits while the journal is serialised.
    // writeLock_ may take stateLock_, never the reverse.
    std::mutex writeLock_;
    journal::Encoder text_;             // guarded by writeLock_
    const Folder* incoming_ = nullptr;  // guarded by writeLock_

    Coalescer writes_;  // last: its thread goes first
};

}  // namespace pralo
