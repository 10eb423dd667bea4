#include "persist/Journal.hpp"

#include <nlohmann/json.hpp>

#include "model/Manifest.hpp"
#include "platform/Folder.hpp"
#include "platform/SupportLog.hpp"
#include "rules/Approval.hpp"

namespace pralo::journal {

namespace {
// What the largest real journal takes: 50000 ids of at most 64 characters, each quoted and
// followed by a comma, and room for the URL. A longer file was not written by the connector.
constexpr std::size_t maxJournalBytes = maxInstances * (64 + 3) + 16 * 1024;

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

std::optional<Folder> ownFolder(const std::filesystem::path& file, const char* doing) {
    auto folder = Folder::openOwn(file.parent_path());
    if (folder) return std::move(*folder);
    if (folder.error() != std::errc::no_such_file_or_directory)
        supportLog::warn(std::string("journal not ") + doing + ": its folder " +
                         file.parent_path().string() + " is not this user's own (" +
                         folder.error().message() + ")");
    return std::nullopt;
}

void writeBytes(const std::filesystem::path& file, std::string_view bytes) {
    if (const auto folder = ownFolder(file, "written"))
        (void)folder->writeAtomically(file, bytes, /*durable=*/true);
}

std::optional<Content> read(const std::filesystem::path& file) {
    const auto folder = ownFolder(file, "read");
    if (!folder) return std::nullopt;
    const auto opened = folder->openOwnFile(file.filename().string());
    if (!opened) {
        const std::error_code& error = opened.error();
        if (error == std::errc::too_many_links)
            supportLog::warn("journal not believed: it has another name (a hard link)");
        else if (error != std::errc::no_such_file_or_directory)
            supportLog::warn("journal not believed: not a regular file of this user's (" +
                             error.message() + ")");
        return std::nullopt;
    }
    const auto text = opened->readWhole(maxJournalBytes);
    if (!text) return std::nullopt;  // too long, or it grew while being read
    return decode(*text);
}

namespace {

// Reads the journal as a stream of JSON events, keeping only what it uses, so a hostile file
// costs no more memory than the ids it holds and stops at the first id that is not one. The
// outcome is what reading the whole document would give: for a member named twice the last
// counts, and other members are skipped whatever they hold.
class JournalReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Absent when the text is not one JSON object or names an id that is not an instance id.
    std::optional<Content> result() const {
        if (!isObject_) return std::nullopt;
        return content_;
    }

    bool null() override { return other(); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t) override { return other(); }
    bool number_unsigned(number_unsigned_t) override { return other(); }
    bool number_float(number_float_t, const string_t&) override { return other(); }
    bool binary(binary_t&) override { return other(); }

    bool string(string_t& value) override {
        if (depth_ == 1 && member_ == Member::url) {
            content_.url = std::move(value);
        } else if (depth_ == 2 && collecting_) {
            ids_.push_back(std::move(value));
        } else {
            return other();
        }
        return true;
    }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            isObject_ = true;
        } else if (!other()) {
            return false;
        }
        ++depth_;
        return true;
    }

    bool end_object() override {
        --depth_;
        return true;
    }

    bool start_array(std::size_t) override {
        if (depth_ == 1 && member_ == Member::delivered) {
            collecting_ = true;
            onlyStrings_ = true;
            ids_.clear();
        } else if (!other()) {
            return false;
        }
        ++depth_;
        return true;
    }

    bool end_array() override {
        --depth_;
        if (depth_ != 1 || !collecting_) return true;
        collecting_ = false;
        content_.delivered.clear();
        if (!onlyStrings_) return true;  // not an array of strings: as if none were delivered
        static const Pattern& instanceId = patterns::compiled(patterns::instanceId);
        for (const auto& id : ids_)
            if (!instanceId.matches(id)) return false;  // not written by the connector: unusable
        content_.delivered.swap(ids_);
        return true;
    }

    bool key(string_t& name) override {
        if (depth_ == 1)
            member_ = name == "url"         ? Member::url
                      : name == "delivered" ? Member::delivered
                                            : Member::other;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Member { other, url, delivered };

    // A value that is not what its place wants (or is not looked at).
    bool other() {
        if (depth_ == 0) return false;  // the document is not an object
        if (depth_ == 1 && member_ == Member::url) content_.url.reset();
        if (depth_ == 1 && member_ == Member::delivered) content_.delivered.clear();
        if (depth_ == 2 && collecting_) onlyStrings_ = false;
        return true;
    }

    Content content_;
    std::vector<std::string> ids_;
    bool collecting_ = false;  // inside the "delivered" array
    bool onlyStrings_ = true;
    bool isObject_ = false;
    int depth_ = 0;
    Member member_ = Member::other;
};

}  // namespace

std::optional<Content> decode(std::string_view text) {
    JournalReader reader;
    if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true))
        return std::nullopt;
    return reader.result();
}

bool exists(const std::filesystem::path& file) {
    const auto folder = ownFolder(file, "read");
    return folder && folder->openOwnFile(file.filename().string());
}

void remove(const std::filesystem::path& file) {
    if (const auto folder = ownFolder(file, "removed"))
        (void)folder->remove(file.filename().string());
}

}  // namespace pralo::journal
