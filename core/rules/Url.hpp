#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pralo {

// A URL's components as written: nothing decoded or normalised, and a component that is present
// but empty ("?" alone) kept apart from one that is absent. Each is a view into the text that was
// read, which must outlive it.
struct WrittenUrl {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> userInfo;
    std::optional<std::string_view> host;  // an IP literal without its brackets
    std::optional<std::string_view> port;
    std::vector<std::string_view> segments;  // the path's, in order
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

// The one reading of a URL the connector makes: RFC 3986, no base URL. Absent for an empty text
// or one that is no URL.
std::optional<WrittenUrl> readUrl(std::string_view text);

// Decodes percent-escapes by the text's length, so "%00" cannot cut it short; absent for a
// malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace pralo
