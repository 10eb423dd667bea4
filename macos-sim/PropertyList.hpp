#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pralo::macsim {

// What the bundle calls read of an Info.plist: its top-level dictionary, each key with its value
// when that is a string (UTF-8), nothing when it is of another kind.
using PlistDictionary = std::map<std::string, std::optional<std::string>, std::less<>>;

// Bounds that keep a hostile file's cost in proportion to its size: Info.plist files are a few
// kilobytes and nest a few levels.
inline constexpr std::size_t maxPlistBytes = std::size_t{4} << 20;
inline constexpr int maxPlistDepth = 64;

// The readers take a whole file and give its top-level dictionary, or nothing when the file is
// not a well-formed property list of that form, its top object is not a dictionary, or it
// passes the bounds. Well-formed also means: every string is valid Unicode without U+0000 and
// no dictionary names a key twice, so no two readers can disagree on what a key says.

// The binary form ("bplist00"): objects, their offset table and the trailer that locates it.
// Every size, offset and reference is checked against the file, and a container that holds
// itself, directly or not, is refused; an object shared by several containers is read once.
std::optional<PlistDictionary> parseBinaryPlist(std::span<const std::uint8_t> bytes);

// The XML form (<plist><dict>...). A document type is skipped, never followed, and only XML's
// own five entities and character references are decoded.
std::optional<PlistDictionary> parseXmlPlist(std::string_view text);

// Either form: the binary one by its first eight bytes, the XML one otherwise.
std::optional<PlistDictionary> parsePlist(std::span<const std::uint8_t> bytes);

// Unicode text helpers shared by the readers and the string calls.
bool validUtf8(std::string_view text);
std::size_t utf16Length(std::string_view utf8);  // of valid UTF-8

}  // namespace pralo::macsim
