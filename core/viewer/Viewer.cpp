/*
 * Ties the series and XML-RPC calls to one viewer's port, time-out and grace, derives its incoming
 * folder from the path of the image in front, and checks a port typed as text.
 */
#include "viewer/Viewer.hpp"

#include <cctype>
#include <climits>

#include "viewer/Series.hpp"

namespace pralo {

namespace {
// A database's files lie below this folder; INCOMING.noindex sits beside it.
constexpr std::string_view databaseMarker = "/DATABASE.noindex/";
}  // namespace

pugi::xml_document Viewer::call(std::string_view method, const RpcParams& params,
                                std::optional<Seconds> limit) const {
    return rpc(method, params, port, limit.value_or(timeout), grace);
}

bool Viewer::shows(std::string_view seriesUid) const {
    return seriesShown(seriesUid, port, timeout, grace);
}

bool Viewer::holds(std::string_view seriesUid) const {
    return seriesIndexed(seriesUid, port, timeout, grace);
}

std::optional<std::filesystem::path> Viewer::activeIncomingFolder(Seconds limit) const {
    std::optional<std::string> front;
    try {
        front = firstXPathString(call("PathToFrontDCM", {}, limit),
                                 "//member[name='currentDCMPath']/value");
    } catch (...) {
        // A failed call ends like a reply without the member: no folder.
        return std::nullopt;
    }
    if (!front) return std::nullopt;
    const auto at = front->find(databaseMarker);
    if (at == std::string::npos) return std::nullopt;
    // "/d/Horos Data/DATABASE.noindex/1/2.dcm" is cut at the marker and gives "/d/Horos
    // Data/INCOMING.noindex".
    return std::filesystem::path(front->substr(0, at)) / "INCOMING.noindex";
}

std::optional<int> viewerPort(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // Refuses empty text, a lone sign and every negative number, "-0" included.
    if (at == text.size() || negative) return std::nullopt;
    long long value = 0;
    for (; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (!std::isdigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked at each digit, so `value` never exceeds 655359 and a long text cannot overflow
        // it; leading zeros pass, "0008080" giving 8080.
        if (value > 65535) return std::nullopt;
    }
    if (value < 1024) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace pralo
