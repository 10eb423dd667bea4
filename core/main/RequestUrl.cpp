/*
 * Extracts the manifest URL from a request in two steps: uriparser checks the syntax and delimits
 * the parts, then a loop walks the query for the first item named "url".
 */
#include "main/RequestUrl.hpp"

#include <uriparser/Uri.h>

#include "rules/Approval.hpp"

namespace pralo {

namespace {

// uriparser marks an absent part with a null `first`, which keeps it apart from one that is
// present but empty.
std::optional<std::string_view> range(const UriTextRangeA& r) {
    if (r.first == nullptr) return std::nullopt;
    return std::string_view(r.first, static_cast<std::size_t>(r.afterLast - r.first));
}

}  // namespace

std::optional<std::string> manifestUrlOfRequest(std::string_view request) {
    if (request.empty()) return std::nullopt;
    UriUriA uri{};
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&uri, request.data(), request.data() + request.size(), &errorPos) !=
        URI_SUCCESS)
        return std::nullopt;
    const std::string_view scheme = range(uri.scheme).value_or("");
    const std::string_view host = range(uri.hostText).value_or("");
    const std::optional<std::string_view> query = range(uri.query);
    const bool ours = scheme == "pralo-osirix" && host == "download";
    // The ranges point into `request`, not into memory of `uri`, so `query` stays usable after
    // this.
    uriFreeUriMembersA(&uri);
    if (!ours || !query || query->empty()) return std::nullopt;

    // Query items are split at "&", names from values at the first "="; both decoded.
    std::string_view rest = *query;
    // For "a=1&url=x%3Ay", the first pass drops "a=1&" and the second returns "x:y". A name that
    // cannot be decoded is passed over.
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
