#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pralo {

// The manifest URL carried by a request of the connector's own scheme:
// "pralo-osirix://download?...&url=<percent-encoded manifest URL>&...". Absent when the scheme is
// not exactly "pralo-osirix", the host not exactly "download", the URL does not parse, or it has
// no query item named exactly "url" with a value. The first "url" item counts; its value is
// percent-decoded as a query value is, keeping "+" as "+" and every decoded byte (a "%00" stays
// in the text, where approval then refuses it). The result is not yet approved.
std::optional<std::string> manifestUrlOfRequest(std::string_view request);

}  // namespace pralo
