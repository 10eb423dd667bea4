#include "persist/Journal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/Files.hpp"

namespace pralo::journal {

namespace {
// Far above the largest real journal (50000 ids of at most 64 characters).
constexpr std::uintmax_t maxJournalBytes = 64ull * 1024 * 1024;

// A JSON string, or nothing when the text is not UTF-8.
std::optional<std::string> quoted(std::string_view text) {
    try {
        return nlohmann::json(text).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}
}  // namespace

bool Encoder::add(std::string_view id) {
    const auto text = quoted(id);
    if (!text) return false;
    if (!ids_.empty()) ids_ += ',';
    ids_ += *text;
    return true;
}

std::optional<std::string> Encoder::bytes(std::string_view url) const {
    const auto urlText = quoted(url);
    if (!urlText) return std::nullopt;
    // Keys in the order a JSON object dump gives them.
    std::string out;
    out.reserve(ids_.size() + urlText->size() + 24);
    out += "{\"delivered\":[";
    out += ids_;
    out += "],\"url\":";
    out += *urlText;
    out += '}';
    return out;
}

std::optional<std::string> encode(std::string_view url, const std::vector<std::string>& delivered) {
    Encoder encoder;
    for (const auto& id : delivered)
        if (!encoder.add(id)) return std::nullopt;
    return encoder.bytes(url);
}

void write(const std::filesystem::path& file, std::string_view url,
           const std::vector<std::string>& delivered) {
    const auto bytes = encode(url, delivered);
    if (bytes) writeBytes(file, *bytes);
}

void writeBytes(const std::filesystem::path& file, std::string_view bytes) {
    (void)writeFileAtomically(file, bytes);
    ::chmod(file.c_str(), 0600);  // the temporary was already private; this only confirms it
}

std::optional<Content> read(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > maxJournalBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return decode(text);
}

std::optional<Content> decode(std::string_view text) {
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return std::nullopt;

    Content content;
    if (auto url = object.find("url"); url != object.end() && url->is_string())
        content.url = url->get<std::string>();
    if (auto ids = object.find("delivered"); ids != object.end() && ids->is_array()) {
        const bool allStrings = std::all_of(
            ids->begin(), ids->end(), [](const nlohmann::json& id) { return id.is_string(); });
        if (allStrings)
            for (const auto& id : *ids) content.delivered.push_back(id.get<std::string>());
    }
    return content;
}

bool exists(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
}

void remove(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

}  // namespace pralo::journal
