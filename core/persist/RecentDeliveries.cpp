#include "persist/RecentDeliveries.hpp"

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
// The header and every id a transfer can have, each on its own line.
constexpr std::size_t maxRecentBytes = 16 * 1024 + maxInstances * (64 + 1);
}  // namespace

std::optional<std::string> encodeRecentHeader(std::string_view boot, std::string_view url) {
    try {
        nlohmann::json header{{"boot", boot}, {"url", url}};
        return header.dump() + '\n';
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // not UTF-8
    }
}

std::optional<Recent> decodeRecent(std::string_view text) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const auto header = nlohmann::json::parse(text.substr(0, end), nullptr, false);
    if (!header.is_object()) return std::nullopt;
    const auto boot = header.find("boot");
    const auto url = header.find("url");
    if (boot == header.end() || url == header.end() || !boot->is_string() || !url->is_string())
        return std::nullopt;
    Recent recent{boot->get<std::string>(), url->get<std::string>(), {}};
    static const Pattern& instanceId = patterns::compiled(patterns::instanceId);
    text.remove_prefix(end + 1);
    // A last line without its end was cut short by a crash: the image it named is counted in
    // flight.
    for (auto next = text.find('\n'); next != std::string_view::npos; next = text.find('\n')) {
        const std::string id(text.substr(0, next));
        if (!instanceId.matches(id)) return std::nullopt;  // not written by the connector
        recent.ids.push_back(id);
        text.remove_prefix(next + 1);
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
    out_ = File();
    const auto folder = journal::ownFolder(file_, "written");
    if (!folder) return;
    const std::string name = file_.filename().string();
    const auto boot = bootSession();
    auto text = boot ? journal::encodeRecentHeader(*boot, url) : std::nullopt;
    if (text) {
        for (const auto& id : ids) (*text += id) += '\n';
        // Made complete under another name first: a crash meanwhile leaves the record before.
        const std::string made = name + "." + newUuid();
        if (auto file = folder->createFile(made)) {
            if (file->writeAll(*text) && folder->renameReplacing(made, name)) {
                out_ = std::move(*file);
                return;
            }
            (void)folder->remove(made);
        }
    }
    (void)folder->remove(name);  // an earlier one must not speak for this transfer
}

void RecentDeliveries::add(std::string_view id) {
    std::string line(id);
    line += '\n';
    std::lock_guard guard(lock_);
    if (!out_) return;
    // One write per line: a crash leaves whole lines, and at most the last one cut short.
    if (!out_.writeAll(line)) out_ = File();  // no more lines; the journal still names them
}

void RecentDeliveries::remove() {
    std::lock_guard guard(lock_);
    out_ = File();
    if (const auto folder = journal::ownFolder(file_, "removed"))
        (void)folder->remove(file_.filename().string());
}

}  // namespace pralo
