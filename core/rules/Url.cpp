/*
 * Splits a URL into views of its raw components with uriparser, and decodes percent-escapes as a
 * separate step. Reading leaves escapes untouched, so a caller that needs the decoded bytes passes
 * a component on to `percentDecode`.
 */
#include "rules/Url.hpp"

#include <uriparser/Uri.h>

namespace pralo {

namespace {

std::optional<std::string_view> range(const UriTextRangeA& r) {
    // A null start means the component is absent; a non-null empty range gives an empty view.
    if (r.first == nullptr) return std::nullopt;
    return std::string_view(r.first, static_cast<std::size_t>(r.afterLast - r.first));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<WrittenUrl> readUrl(std::string_view text) {
    if (text.empty()) return std::nullopt;
    struct Parse {
        UriUriA uri{};
        bool done = false;
        ~Parse() {
            // Frees the parsed members on every way out, but only once parsing has succeeded.
            if (done) uriFreeUriMembersA(&uri);
        }
    } parse;
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&parse.uri, text.data(), text.data() + text.size(), &errorPos) !=
        URI_SUCCESS)
        return std::nullopt;
    parse.done = true;
    const UriUriA& uri = parse.uri;
    // The parse's ranges point into `text` itself, so they outlive the parse.
    WrittenUrl url{
        range(uri.scheme), range(uri.userInfo), range(uri.hostText), range(uri.portText), {},
        range(uri.query),  range(uri.fragment)};
    for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next)
        url.segments.push_back(range(segment->text).value_or(""));
    return url;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
        // "%41" passes and gives 4 * 16 + 1 = 65, "A".
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace pralo
