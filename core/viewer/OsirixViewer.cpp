/*
 * Finds, starts and questions a viewer of the OsiriX family. The folder side works from path names
 * and the file system, and the data folder's name decides which applications are looked for. The
 * call side sends XML-RPC requests to the port stored by listenAt, which must have accepted a port
 * before a call can succeed. A failed call reads as "no" or as nothing, so callers can't tell it
 * from a negative answer. The self-check runs the reply and folder rules on made-up input, without
 * a viewer.
 */
#include "viewer/OsirixViewer.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "platform/Apps.hpp"
#include "platform/PrivateFolder.hpp"
#include "platform/Uuid.hpp"
#include "viewer/Rpc.hpp"

namespace pralo {

namespace {

// A database's files lie below this folder; INCOMING.noindex sits beside it.
constexpr std::string_view databaseMarker = "/DATABASE.noindex/";

// "a/b/" names the same folder as "a/b"; its last component is "b".
std::filesystem::path trimmed(const std::filesystem::path& folder) {
    // With the slash left on, filename() would be empty and parent_path() would give "a/b" itself.
    // The size test keeps a lone "/" whole.
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 text, pass
// through untouched.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// "/d/Horos Data/INCOMING.noindex/" gives "horos data": the slash goes first, then the parent's
// last component is taken.
std::string dataFolderName(const std::filesystem::path& incoming) {
    return lowered(trimmed(incoming).parent_path().filename().string());
}

// "+8080" and "08080" both give 8080; "", "+", "-8080", "80" and "70000" give nothing.
std::optional<int> portOf(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size() || negative) return std::nullopt;
    long long value = 0;
    for (; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (!std::isdigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        // Tested at each digit, so the value never exceeds 655359 however long the text is, and
        // can't overflow.
        if (value > 65535) return std::nullopt;
    }
    // The lower bound has to wait for the last digit: 8080 passes through 8, 80 and 808 on the
    // way.
    if (value < 1024) return std::nullopt;
    return static_cast<int>(value);
}

// Puts three spellings of a zero error through the same parse and accept steps that rpc() uses,
// and describes the first one that fails.
std::optional<std::string> brokenReplyRule() {
    for (const std::string value : {"0", "<string>0</string>", "<int>0</int>"}) {
        const std::string reply =
            "<methodResponse><params><param><value><struct><member><name>error</name><value>" +
            value + "</value></member></struct></value></param></params></methodResponse>";
        const auto document = parseRpcReply(reply);
        if (!document) return "the viewer reply with error " + value + " does not parse";
        // An exception from the query leaves this false, so it is reported as a broken rule
        // instead of escaping.
        bool accepted = false;
        try {
            accepted = rpcReplyAccepted(*document);
        } catch (const std::exception&) {
        }
        if (!accepted) return "the viewer reply with error " + value + " is not accepted";
    }
    return std::nullopt;
}

}  // namespace

OsirixViewer::OsirixViewer(const ViewerSetup& setup)
    : applications_(setup.applications),
      timeout_(setup.timing.rpcTimeout),
      bankTimeout_(setup.timing.bankTimeout),
      grace_(setup.timing.rpcGrace) {}

bool OsirixViewer::ownsFolder(const std::filesystem::path& folder) const {
    const std::filesystem::path incoming = trimmed(folder);
    if (incoming.filename() != "INCOMING.noindex") return false;
    // With an error code passed, a path that can't be examined counts as not owned instead of
    // throwing.
    std::error_code ec;
    if (!std::filesystem::is_directory(incoming, ec)) return false;
    if (!std::filesystem::exists(incoming.parent_path() / "DATABASE.noindex", ec)) return false;
    const std::string name = dataFolderName(incoming);
    return name.find("osirix") != std::string::npos || name.find("horos") != std::string::npos;
}

std::filesystem::path OsirixViewer::chooserStart(const std::filesystem::path& home) const {
    std::error_code ec;
    const auto horos = home / "Documents" / "Horos Data";
    // The link itself is examined, not its target, so a "Horos Data" link counts even while its
    // target is absent.
    if (std::filesystem::exists(std::filesystem::symlink_status(horos, ec))) return horos;
    return home / "OsiriX Data.nosync";
}

ViewerStart OsirixViewer::ensureRunning(const std::filesystem::path& folder) const {
    const bool horos = dataFolderName(folder).find("horos") != std::string::npos;
    const std::vector<std::string> candidates =
        horos ? std::vector<std::string>{"Horos.app"}
              : std::vector<std::string>{"OsiriX MD.app", "OsiriX Lite.app", "OsiriX.app"};

    // Keeps the order of preference, so the front is the bundle to launch. A bundle without an
    // identifier can't be recognised as running, but can still be launched.
    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> installed;
    for (const auto& name : candidates) {
        const std::filesystem::path bundle = applications_ / "Applications" / name;
        std::error_code ec;
        if (!std::filesystem::exists(bundle, ec)) continue;
        installed.emplace_back(bundle, bundleIdentifier(bundle));
    }
    if (installed.empty()) {
        std::string names;
        for (const auto& name : candidates) names += (names.empty() ? "" : ", ") + name;
        return {ViewerStart::Outcome::noneInstalled,
                {},
                "none of " + names + " in " + (applications_ / "Applications").string()};
    }

    // All installed bundles are tested before any launch: a running OsiriX Lite is used even when
    // OsiriX MD is installed too.
    const std::set<std::string> running = runningBundleIdentifiers();
    for (const auto& [bundle, identifier] : installed)
        if (identifier && running.contains(*identifier))
            return {ViewerStart::Outcome::alreadyRunning, bundle, {}};

    const std::filesystem::path& chosen = installed.front().first;
    const auto launched = launchBundle(chosen);
    if (!launched) return {ViewerStart::Outcome::launchFailed, chosen, launched.error()};
    // Says only that the launch succeeded; nothing here waits for the viewer to answer calls.
    return {ViewerStart::Outcome::started, chosen, {}};
}

std::optional<int> OsirixViewer::listenAt(std::string_view typed) {
    const auto port = portOf(typed);
    // Refused text leaves the earlier port in use.
    if (port) port_ = *port;
    return port;
}

std::optional<std::filesystem::path> OsirixViewer::shownFolder() const {
    std::optional<std::string> front;
    try {
        front = firstXPathString(rpc("PathToFrontDCM", {}, port_, bankTimeout_, grace_),
                                 "//member[name='currentDCMPath']/value");
    } catch (...) {
        return std::nullopt;
    }
    if (!front) return std::nullopt;
    // "/d/Horos Data/DATABASE.noindex/1/2.dcm" gives "/d/Horos Data/INCOMING.noindex". The result
    // is built from text alone; whether that folder exists isn't checked.
    const auto at = front->find(databaseMarker);
    if (at == std::string::npos) return std::nullopt;
    return std::filesystem::path(front->substr(0, at)) / "INCOMING.noindex";
}

bool OsirixViewer::holds(std::string_view seriesUid) const {
    try {
        const RpcParams params{
            {"table", "Series"},
            {"request", "seriesDICOMUID == '" + std::string(seriesUid) + "'"},
            {"execute", "Nothing"},
        };
        const pugi::xml_document reply = rpc("findObject", params, port_, timeout_, grace_);
        // The path goes down to the array's values, so an empty "elements" array counts as not
        // held.
        return !reply.select_nodes("//member[name='elements']/value/array/data/value").empty();
    } catch (...) {
        return false;
    }
}

bool OsirixViewer::shows(std::string_view seriesUid) const {
    try {
        const pugi::xml_document reply =
            rpc("GetDisplayed2DViewerSeries", {}, port_, timeout_, grace_);
        const auto shown = xpathStrings(reply, "//member[name='seriesDICOMUID']/value");
        return std::find(shown.begin(), shown.end(), seriesUid) != shown.end();
    } catch (...) {
        return false;
    }
}

void OsirixViewer::open(std::string_view seriesUid) const {
    try {
        // The reply can be dropped, as rpc() throws by itself when the viewer's error isn't 0.
        rpc("DisplaySeries", {{"SeriesInstanceUID", std::string(seriesUid)}}, port_, timeout_,
            grace_);
    } catch (...) {
        // Whether the viewer obeyed shows in the following checks.
    }
}

std::optional<std::string> OsirixViewer::brokenRule() const {
    if (auto broken = brokenReplyRule()) return broken;

    std::filesystem::path scratch;
    try {
        scratch = std::filesystem::temp_directory_path() / newUuid();
    } catch (const std::exception&) {
        return "no scratch folder under the temporary folder";
    }
    // Failures in the loop break instead of returning, so that the scratch folder is removed on
    // those paths too.
    std::optional<std::string> broken;
    for (const char* name : {"Horos Data", "OsiriX Data.nosync", "Other Data"}) {
        const std::filesystem::path data = scratch / name;
        const std::filesystem::path incoming = data / "INCOMING.noindex";
        // ownsFolder looks at the disk, so both folders must exist. Without them "Other Data"
        // would be refused for a missing folder, which proves nothing about its name.
        if (!createPrivateFolders(incoming) || !createPrivateFolders(data / "DATABASE.noindex")) {
            broken = "cannot create the viewer folders in " + data.string();
            break;
        }
        const bool expected = std::string_view(name) != "Other Data";
        if (ownsFolder(incoming) != expected) {
            broken = std::string("the viewer folder rule ") + (expected ? "refuses" : "accepts") +
                     " INCOMING.noindex in \"" + name + "\"";
            break;
        }
    }
    std::error_code ignored;
    // A failed removal doesn't change the result, which speaks only of the rules.
    std::filesystem::remove_all(scratch, ignored);
    return broken;
}

}  // namespace pralo
