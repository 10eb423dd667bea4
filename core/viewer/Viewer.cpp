/*
 * Puts questions to the viewer as remote calls and reads the XML replies with XPath. The questions
 * share `call`, which supplies the port and the time limits, and each turns a thrown failure into
 * "no" or nothing. `openSeriesOnce` polls `holds`, then `open`, then `shows`, so a failed call
 * there costs one round, not the delivery. `viewerPort` stands apart and only checks typed text.
 */
#include "viewer/Viewer.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <string>

namespace pralo {

namespace {
// A database's files lie below this folder; INCOMING.noindex sits beside it.
constexpr std::string_view databaseMarker = "/DATABASE.noindex/";
}  // namespace

pugi::xml_document Viewer::call(std::string_view method, const RpcParams& params,
                                std::optional<Seconds> limit) const {
    return rpc(method, params, port_, limit.value_or(timeout_), grace_);
}

bool Viewer::shows(std::string_view seriesUid) const {
    try {
        const pugi::xml_document reply = call("GetDisplayed2DViewerSeries");
        const auto shown = xpathStrings(reply, "//member[name='seriesDICOMUID']/value");
        return std::find(shown.begin(), shown.end(), seriesUid) != shown.end();
    } catch (...) {
        return false;
    }
}

bool Viewer::holds(std::string_view seriesUid) const {
    try {
        const RpcParams params{
            {"table", "Series"},
            {"request", "seriesDICOMUID == '" + std::string(seriesUid) + "'"},
            {"execute", "Nothing"},
        };
        const pugi::xml_document reply = call("findObject", params);
        // A reply without elements means the series is not held yet.
        return !reply.select_nodes("//member[name='elements']/value/array/data/value").empty();
    } catch (...) {
        return false;
    }
}

void Viewer::open(std::string_view seriesUid) const {
    try {
        call("DisplaySeries", {{"SeriesInstanceUID", std::string(seriesUid)}});
    } catch (...) {
        // Whether the viewer obeyed shows in the following checks.
    }
}

// The folder is derived from the path of the front image: "/d/Horos Data/DATABASE.noindex/1/2.dcm"
// is cut at the marker and gives "/d/Horos Data/INCOMING.noindex". A path without the marker gives
// nothing.
std::optional<std::filesystem::path> Viewer::activeIncomingFolder(Seconds limit) const {
    std::optional<std::string> front;
    try {
        front = firstXPathString(call("PathToFrontDCM", {}, limit),
                                 "//member[name='currentDCMPath']/value");
    } catch (...) {
        return std::nullopt;
    }
    if (!front) return std::nullopt;
    const auto at = front->find(databaseMarker);
    if (at == std::string::npos) return std::nullopt;
    return std::filesystem::path(front->substr(0, at)) / "INCOMING.noindex";
}

// Accepts an optional plus sign and digits giving 1024 to 65535; "+8080" gives 8080, while "",
// "+", "-8080" and "80 " give nothing.
std::optional<int> viewerPort(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size() || negative) return std::nullopt;
    long long value = 0;
    for (; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (!std::isdigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so `value` never exceeds 655359 and a long run of digits
        // cannot overflow.
        if (value > 65535) return std::nullopt;
    }
    if (value < 1024) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace pralo
