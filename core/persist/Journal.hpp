#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Folder.hpp"

namespace pralo::journal {

// The journal lets an interrupted transfer continue where it stopped: the manifest URL and the
// ids already in the viewer's incoming folder. {"url": text, "delivered": [id, ...]}, compact.
inline constexpr std::string_view fileName = "transfer.json";

// The file's bytes; absent when the values cannot be written as JSON (text that is not UTF-8).
std::optional<std::string> encode(std::string_view url, const std::vector<std::string>& delivered);

// The delivered list kept encoded as ids arrive, so that writing the journal again after a few
// more images encodes only those: at thousands of images, encoding every id for every write cost
// more than the writes.
class Encoder {
  public:
    // False, and the id left out, when it cannot be written as JSON (not UTF-8).
    bool add(std::string_view id);
    void clear() { ids_.clear(); }
    // The same bytes `encode` gives for the ids added, in the order added; absent when the url
    // cannot be written as JSON.
    std::optional<std::string> bytes(std::string_view url) const;

  private:
    std::string ids_;  // "\"a\",\"b\"": the array's contents
};

// Replaces the journal atomically, owner-only, and flushes it and its folder to the disk. Silent:
// a failed write only makes a later resume download again what it left out.
void write(const std::filesystem::path& file, std::string_view url,
           const std::vector<std::string>& delivered);
// The same with bytes from `encode` or an Encoder.
void writeBytes(const std::filesystem::path& file, std::string_view bytes);

struct Content {
    std::optional<std::string> url;      // present when "url" is a string
    std::vector<std::string> delivered;  // empty unless "delivered" is an array of strings only
};

// Absent when the text is not JSON or not a JSON object, or when "delivered" names an id that is
// not an instance id (a file the connector did not write is not believed).
std::optional<Content> decode(std::string_view text);

// Absent when the file is missing, unreadable, larger than 50000 ids can make it, or not what
// `decode` accepts.
std::optional<Content> read(const std::filesystem::path& file);

bool exists(const std::filesystem::path& file);

// The folder of `file` when what is in it can be believed: this user's own, closed to others'
// writes. A journal planted where another account can write would decide what is downloaded
// again, and one written there would give away the transfer's token. `doing` ("read",
// "written") goes into the log line when it cannot.
std::optional<Folder> ownFolder(const std::filesystem::path& file, const char* doing);
void remove(const std::filesystem::path& file);

}  // namespace pralo::journal
