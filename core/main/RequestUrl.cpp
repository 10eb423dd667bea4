#include "main/RequestUrl.hpp"

#include "rules/Url.hpp"

namespace pralo {

std::optional<std::string> manifestUrlOfRequest(std::string_view request) {
    const auto url = readUrl(request);
    if (!url || url->scheme != "pralo-osirix" || url->host != "download" || !url->query ||
        url->query->empty())
        return std::nullopt;

    // Query items are split at "&", names from values at the first "="; both decoded.
    std::string_view rest = *url->query;
    while (true) {
        const std::size_t end = rest.find('&');
        const std::string_view item = rest.substr(0, end);
        const std::size_t equals = item.find('=');
        const auto name = percentDecode(item.substr(0, equals));
        if (name && *name == "url") {
            if (equals == std::string_view::npos) return std::nullopt;  // an item without a value
            return percentDecode(item.substr(equals + 1));
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

}  // namespace pralo
