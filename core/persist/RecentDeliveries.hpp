#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/File.hpp"

namespace pralo {

// The images delivered since the journal last named them, each written down as it arrives, so
// that a connector killed between two journal writes loses at most the images it had in flight.
// The journal names an image only once the disk holds it; this record names it once the system
// does, which is as good until the system stops: it is believed only while the system runs the
// session it was written in. One line of JSON, {"boot":..., "url":...}, then one slot of
// `recentSlotBytes` per id: the id, zero bytes up to the slot's last, and a line end there. The
// file is mapped into memory, so naming an image costs no system call; the line end is stored
// last, so a slot a kill cut short has none and names nothing.
class RecentDeliveries {
  public:
    // The record at `file`, beside the journal in the same trusted folder.
    explicit RecentDeliveries(std::filesystem::path file);
    RecentDeliveries(const RecentDeliveries&) = delete;
    RecentDeliveries& operator=(const RecentDeliveries&) = delete;

    // The ids a record written for `url` since the system started names; none for another URL,
    // another session, or a file that cannot be believed.
    [[nodiscard]] std::vector<std::string> read(std::string_view url) const;
    // Replaces the record with one for `url` that names `ids`; later `add`s go to it. When the
    // system names no session or the folder cannot be trusted, nothing is recorded and no
    // earlier record stays.
    void start(std::string_view url, const std::vector<std::string>& ids);
    // Names one more image delivered; any thread.
    void add(std::string_view id);
    // The transfer is over: the record goes.
    void remove();

    const std::filesystem::path& file() const { return file_; }

  private:
    const std::filesystem::path file_;
    std::mutex lock_;  // guards the three below
    File out_;
    SharedMapping slots_;    // the whole file
    std::size_t first_ = 0;  // where the slots start: past the header
    std::size_t next_ = 0;   // the next slot to write
};

namespace journal {

inline constexpr std::string_view recentFileName = "transfer.recent";
// An id of at most 64 characters, zero bytes after it, and a line end.
inline constexpr std::size_t recentSlotBytes = 65;

struct Recent {
    std::string boot;
    std::string url;
    std::vector<std::string> ids;  // as written, a slot cut short left out
};
// The record's first line and a slot for each of `ids`, which are instance ids; absent when the
// values cannot be written as JSON.
std::optional<std::string> encodeRecent(std::string_view boot, std::string_view url,
                                        const std::vector<std::string>& ids);
// Absent unless the text opens with that line and every slot after it is an instance id, one cut
// short by a crash (no line end; left out), or unused (zero bytes).
std::optional<Recent> decodeRecent(std::string_view text);

}  // namespace journal

}  // namespace pralo
