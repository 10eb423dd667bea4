#include "viewer/Series.hpp"

#include <algorithm>
#include <string>

#include "viewer/Rpc.hpp"

namespace pralo {

bool seriesShown(std::string_view uid, int port, Seconds timeout, Seconds grace) {
    try {
        const pugi::xml_document reply =
            rpc("GetDisplayed2DViewerSeries", {}, port, timeout, grace);
        const auto shown = xpathStrings(reply, "//member[name='seriesDICOMUID']/value");
        return std::find(shown.begin(), shown.end(), uid) != shown.end();
    } catch (...) {
        return false;
    }
}

bool seriesIndexed(std::string_view uid, int port, Seconds timeout, Seconds grace) {
    try {
        const RpcParams params{
            {"table", "Series"},
            {"request", "seriesDICOMUID == '" + std::string(uid) + "'"},
            {"execute", "Nothing"},
        };
        const pugi::xml_document reply = rpc("findObject", params, port, timeout, grace);
        return !reply.select_nodes("//member[name='elements']/value/array/data/value").empty();
    } catch (...) {
        return false;
    }
}

bool openSeriesOnce(const std::function<bool()>& isShown, const std::function<bool()>& isIndexed,
                    const std::function<void()>& open, const std::function<bool()>& cancelled,
                    const std::function<void()>& wait, int attempts) {
    bool opened = false;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (cancelled()) return false;
        if (opened) {
            if (isShown()) return true;
        } else if (isIndexed()) {
            if (isShown()) return true;
            opened = true;
            open();
        }
        wait();
    }
    if (cancelled()) return false;
    return isShown();
}

}  // namespace pralo
