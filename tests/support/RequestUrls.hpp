#pragma once

// Header-only, so the fuzz targets can build requests the same way without the test library.

#include <string>
#include <string_view>

namespace pralo::test {

// Every byte but the unreserved ones written as %XX, as a browser writes a query item's value.
inline std::string percentEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

// A request of the connector's own scheme carrying `manifestUrl`, as the reporting page opens it.
inline std::string requestFor(std::string_view manifestUrl) {
    return "pralo-osirix://download?url=" + percentEncoded(manifestUrl);
}

}  // namespace pralo::test
