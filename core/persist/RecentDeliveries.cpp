#include "persist/RecentDeliveries.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <nlohmann/json.hpp>

#include "model/Manifest.hpp"
#include "persist/Journal.hpp"
#include "platform/BootSession.hpp"
#include "platform/SupportLog.hpp"
#include "platform/Uuid.hpp"
#include "rules/Approval.hpp"

namespace pralo {

namespace journal {

namespace {

// The header and a slot for every id a transfer can have.
constexpr std::size_t maxHeaderBytes = 16 * 1024;
constexpr std::size_t slotCount = maxInstances;
constexpr std::size_t maxRecentBytes = maxHeaderBytes + slotCount * recentSlotBytes;
constexpr std::size_t idBytes = recentSlotBytes - 1;

bool idCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

void fillSlot(char* slot, std::string_view id) {
    std::memcpy(slot, id.data(), id.size());
    std::memset(slot + id.size(), 0, idBytes - id.size());
    slot[idBytes] = '\n';
}

}  // namespace

std::optional<std::string> encodeRecent(std::string_view boot, std::string_view url,
                                        const std::vector<std::string>& ids) {
    std::string text;
    try {
        text = nlohmann::json{{"boot", boot}, {"url", url}}.dump() + '\n';
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // not UTF-8
    }
    if (text.size() > maxHeaderBytes) return std::nullopt;
    std::string slot(recentSlotBytes, '\0');
    for (const auto& id : ids) {
        if (id.size() > idBytes) return std::nullopt;
        fillSlot(slot.data(), id);
        text += slot;
    }
    return text;
}

std::optional<Recent> decodeRecent(std::string_view text) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos || end >= maxHeaderBytes) return std::nullopt;
    const auto header = nlohmann::json::parse(text.substr(0, end), nullptr, false);
    if (!header.is_object()) return std::nullopt;
    const auto boot = header.find("boot");
    const auto url = header.find("url");
    if (boot == header.end() || url == header.end() || !boot->is_string() || !url->is_string())
        return std::nullopt;
    Recent recent{boot->get<std::string>(), url->get<std::string>(), {}};
    static const Pattern& instanceId = patterns::compiled(patterns::instanceId);
    text.remove_prefix(end + 1);
    if (text.size() % recentSlotBytes != 0) return std::nullopt;
    for (; !text.empty(); text.remove_prefix(recentSlotBytes)) {
        const std::string_view slot = text.substr(0, recentSlotBytes);
        const std::string_view value = slot.substr(0, idBytes);
        const auto length = std::min(value.find('\0'), value.size());
        // Past the id, zero bytes only: anything else was not written by the connector.
        if (value.find_first_not_of('\0', length) != std::string_view::npos) return std::nullopt;
        const std::string_view id = value.substr(0, length);
        if (slot.back() == '\n') {
            if (!instanceId.matches(id)) return std::nullopt;
            recent.ids.emplace_back(id);
        } else if (slot.back() != '\0' || !std::all_of(slot.begin(), slot.end(), [](char c) {
                       return c == '\0' || idCharacter(c);
                   })) {
            return std::nullopt;
        }
        // Without its line end a slot is unused, or was being written when the connector died:
        // the image it would name counts as in flight.
    }
    return recent;
}

}  // namespace journal

RecentDeliveries::RecentDeliveries(std::filesystem::path file) : file_(std::move(file)) {}

std::vector<std::string> RecentDeliveries::read(std::string_view url) const {
    const auto folder = journal::ownFolder(file_, "read");
    if (!folder) return {};
    const auto opened = folder->openOwnFile(file_.filename().string());
    if (!opened) {
        if (opened.error() != std::errc::no_such_file_or_directory)
            supportLog::warn("recent deliveries not believed: not a regular file of this user's (" +
                             opened.error().message() + ")");
        return {};
    }
    const auto text = opened->readWhole(journal::maxRecentBytes);
    if (!text) return {};
    const auto recent = journal::decodeRecent(*text);
    if (!recent || recent->url != url) return {};
    // Written before the system last started: what it names may never have reached the disk.
    if (const auto boot = bootSession(); !boot || *boot != recent->boot) return {};
    return recent->ids;
}

void RecentDeliveries::start(std::string_view url, const std::vector<std::string>& ids) {
    std::lock_guard guard(lock_);
    slots_ = SharedMapping();
    out_ = File();
    const auto folder = journal::ownFolder(file_, "written");
    if (!folder) return;
    const std::string name = file_.filename().string();
    const auto boot = bootSession();
    const auto text = boot ? journal::encodeRecent(*boot, url, ids) : std::nullopt;
    if (text && ids.size() <= journal::slotCount) {
        const std::size_t header = text->size() - ids.size() * journal::recentSlotBytes;
        const std::size_t whole = header + journal::slotCount * journal::recentSlotBytes;
        // Made complete under another name first: a crash meanwhile leaves the record before.
        const std::string made = name + "." + newUuid();
        if (auto file = folder->createFile(made)) {
            auto mapped = file->writeAll(*text) && file->resize(whole)
                              ? file->mapShared(whole)
                              : Result<SharedMapping>(std::make_error_code(std::errc::io_error));
            if (mapped && folder->renameReplacing(made, name)) {
                out_ = std::move(*file);
                slots_ = std::move(*mapped);
                first_ = header;
                next_ = ids.size();
                return;
            }
            (void)folder->remove(made);
        }
    }
    (void)folder->remove(name);  // an earlier one must not speak for this transfer
}

void RecentDeliveries::add(std::string_view id) {
    std::lock_guard guard(lock_);
    if (slots_.data() == nullptr || next_ >= journal::slotCount ||
        id.size() >= journal::recentSlotBytes)
        return;  // no more slots: the journal still names them, a window later
    char* slot = slots_.data() + first_ + next_++ * journal::recentSlotBytes;
    std::memcpy(slot, id.data(), id.size());
    // The line end last: a slot without one names nothing, so a kill meanwhile leaves no half id.
    std::atomic_ref<char>(slot[journal::recentSlotBytes - 1])
        .store('\n', std::memory_order_release);
}

void RecentDeliveries::remove() {
    std::lock_guard guard(lock_);
    slots_ = SharedMapping();
    out_ = File();
    if (const auto folder = journal::ownFolder(file_, "removed"))
        (void)folder->remove(file_.filename().string());
}

}  // namespace pralo
