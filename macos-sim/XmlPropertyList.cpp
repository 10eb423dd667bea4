/*
 * Turns an XML property list into its top-level dictionary, refusing the whole file at the first
 * thing that is not well-formed. pugixml builds a node tree, then checkDictionary and checkValue
 * call each other down that tree, handing leaf text to a checker for its kind. Nested values are
 * checked as strictly as top-level ones but then dropped, since only the outermost dictionary is
 * handed back. The tree keeps references undecoded, so text must pass through textOf before its
 * content is judged. The Unicode helpers at the end work on plain bytes and do not depend on the
 * tree.
 */
#include <pugixml.hpp>

#include <charconv>
#include <cstring>
#include <vector>

#include "PropertyList.hpp"

namespace pralo::macsim {

namespace {

// Empty text counts as whitespace too, because the search then also finds nothing.
bool whitespace(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Expects a code point that xmlChar has accepted; it does not check for surrogates or range
// itself. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// XML's Char production: what a character reference may name.
bool xmlChar(std::uint32_t c) {
    // Zero and the surrogates D800 to DFFF fall outside these ranges, so &#0; and &#xD800; are
    // refused.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Character data with its references decoded. pugixml leaves an entity it does not know as
// text; here anything but XML's own five and a character reference is refused, as an undeclared
// entity is an error in XML.
bool decodeText(std::string_view raw, std::string& out) {
    while (!raw.empty()) {
        const auto amp = raw.find('&');
        // With no ampersand left, amp is npos and this takes all the rest, which is why the append
        // comes before the test.
        out.append(raw.substr(0, amp));
        if (amp == std::string_view::npos) return true;
        raw.remove_prefix(amp + 1);
        const auto semicolon = raw.find(';');
        if (semicolon == std::string_view::npos) return false;
        const std::string_view name = raw.substr(0, semicolon);
        raw.remove_prefix(semicolon + 1);
        if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "amp") {
            out += '&';
        } else if (name == "quot") {
            out += '"';
        } else if (name == "apos") {
            out += '\'';
        } else if (name.size() > 1 && name[0] == '#') {
            // Only a lower-case x marks hexadecimal: &#x41; reads 41 in base 16 and gives 'A',
            // while in &#X41; the X stays among the decimal digits and fails.
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t c = 0;
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), c, hex ? 16 : 10);
            // from_chars stops quietly at the first character that is not a digit, so the end must
            // be compared as well; a number too large for 32 bits shows up in ec.
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
                !xmlChar(c))
                return false;
            appendUtf8(out, c);
        } else {
            return false;
        }
    }
    return true;
}

// The text of an element that holds only text (character data and CDATA sections).
std::optional<std::string> textOf(const pugi::xml_node& element) {
    std::string text;
    // The parse options drop comments, so text around one arrives as several nodes that are joined
    // here. Each node is decoded by itself, so a reference cannot span two of them.
    for (const pugi::xml_node child : element.children()) {
        if (child.type() == pugi::node_pcdata) {
            if (!decodeText(child.value(), text)) return std::nullopt;
        } else if (child.type() == pugi::node_cdata) {
            // A CDATA section is literal: &amp; inside one stays five characters.
            text += child.value();
        } else {
            return std::nullopt;
        }
    }
    // Checked once on the joined result, because pugixml passes UTF-8 input through without
    // validating it.
    if (!validUtf8(text) || text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

bool validInteger(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // A bare "0x" is too short for this branch; it is read in base 10, stops at the x and is
    // refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
    // The accepted range runs from -2^63 to 2^64 - 1: the sign is held apart, so positive values
    // may use all 64 bits while a negative magnitude ends at 2^63.
    return !negative || magnitude <= std::uint64_t{1} << 63;
}

bool validReal(std::string_view text) {
    text = trimmed(text);
    // from_chars accepts a leading minus but not a plus.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// YYYY-MM-DDTHH:MM:SSZ, in UTC.
bool validDate(std::string_view text) {
    text = trimmed(text);
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    // The fixed length keeps the indexes below within the text.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A 'd' in the shape stands for any digit; every other character must match itself.
        if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
    }
    // Reads two digits at an offset into the shape: in 2024-07-09T10:20:30Z, field(5) is 7 and
    // field(8) is 9. The digits have been verified by now.
    const auto field = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    const int month = field(5), day = field(8), hour = field(11), minute = field(14),
              second = field(17);
    // Second 60 is let through for leap seconds.
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
           second <= 60;
}

// Whitespace may stand anywhere, and nothing but padding may follow padding. "TWE=" has four
// symbols, one of them padding, and passes; "TWE" has three and fails. Empty data is valid.
bool validBase64(std::string_view text) {
    std::size_t symbols = 0, padding = 0;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++padding;
        } else if (padding > 0 || !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                    (c >= '0' && c <= '9') || c == '+' || c == '/')) {
            return false;
        }
        ++symbols;
    }
    return symbols % 4 == 0 && padding <= 2;
}

// The element children of a container, or nothing when it also holds text that is not
// whitespace (or anything else).
std::optional<std::vector<pugi::xml_node>> elementsOf(const pugi::xml_node& container) {
    std::vector<pugi::xml_node> elements;
    for (const pugi::xml_node child : container.children()) {
        if (child.type() == pugi::node_element) {
            // These are handles into the document, which owns the nodes and must outlive them.
            elements.push_back(child);
        } else if (child.type() != pugi::node_pcdata || !whitespace(child.value())) {
            return std::nullopt;
        }
    }
    return elements;
}

// Whitespace between the tags is allowed, so a true element split over two lines still passes.
bool emptyElement(const pugi::xml_node& element) {
    const auto children = elementsOf(element);
    return children && children->empty();
}

// Checks a value; gives its text when it is a string.
bool checkValue(const pugi::xml_node& value, int depth, std::optional<std::string>* string);

// The depth is this dictionary's own, and its values are one deeper. A null entries means check
// only.
bool checkDictionary(const pugi::xml_node& dict, int depth, PlistDictionary* entries) {
    const auto children = elementsOf(dict);
    if (!children || children->size() % 2 != 0) return false;
    PlistDictionary seen;
    for (std::size_t i = 0; i < children->size(); i += 2) {
        const pugi::xml_node key = (*children)[i];
        if (std::strcmp(key.name(), "key") != 0) return false;
        auto name = textOf(key);
        if (!name) return false;
        // Stays empty unless the value is a string, so a key of another kind is still recorded,
        // with nothing as its value.
        std::optional<std::string> string;
        if (!checkValue((*children)[i + 1], depth + 1, &string)) return false;
        // emplace does not overwrite, so a failed insertion means the key was already there.
        if (!seen.emplace(std::move(*name), std::move(string)).second) return false;
    }
    // Filled only after the last pair has passed, so a refused dictionary leaves the caller's map
    // untouched.
    if (entries) *entries = std::move(seen);
    return true;
}

bool checkValue(const pugi::xml_node& value, int depth, std::optional<std::string>* string) {
    const std::string_view name = value.name();
    if (name == "dict" || name == "array") {
        // Bounds the recursion. The top dictionary is at depth 0, so containers may nest 64 levels
        // (0 to 63), and the innermost may still hold plain values.
        if (depth >= maxPlistDepth) return false;
        if (name == "dict") return checkDictionary(value, depth, nullptr);
        const auto children = elementsOf(value);
        if (!children) return false;
        for (const pugi::xml_node& child : *children)
            if (!checkValue(child, depth + 1, nullptr)) return false;
        return true;
    }
    // Must come before textOf, which would accept text inside these.
    if (name == "true" || name == "false") return emptyElement(value);
    auto text = textOf(value);
    if (!text) return false;
    if (name == "string") {
        if (string) *string = std::move(text);
        return true;
    }
    if (name == "integer") return validInteger(*text);
    if (name == "real") return validReal(*text);
    if (name == "date") return validDate(*text);
    if (name == "data") return validBase64(*text);
    return false;
}

}  // namespace

std::optional<PlistDictionary> parseXmlPlist(std::string_view text) {
    // Tested before parsing, so an oversized file never costs a tree.
    if (text.size() > maxPlistBytes) return std::nullopt;
    pugi::xml_document document;
    // Escapes stay undecoded (decodeText does it strictly); whitespace-only text is kept so a
    // string of spaces keeps them; as a fragment, text outside the root is kept too, to be
    // refused, where a document would drop it. The declaration and the document type are
    // skipped: no entity or external file is ever loaded.
    const unsigned options =
        (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_ws_pcdata | pugi::parse_fragment;
    if (!document.load_buffer(text.data(), text.size(), options)) return std::nullopt;
    // A fragment may parse without error with no element or with several, so the count is checked
    // here.
    const auto top = elementsOf(document);
    if (!top || top->size() != 1 || std::strcmp(top->front().name(), "plist") != 0)
        return std::nullopt;
    const auto values = elementsOf(top->front());
    if (!values || values->size() != 1 || std::strcmp(values->front().name(), "dict") != 0)
        return std::nullopt;
    PlistDictionary entries;
    if (!checkDictionary(values->front(), 0, &entries)) return std::nullopt;
    return entries;
}

bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t c;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
        } else {
            return false;
        }
        // Written as a subtraction because i never passes the size; a sequence cut off at the end
        // is refused before its bytes are read.
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Six bits join per byte: E2 82 AC goes 0x2, 0x82, 0x20AC. ED A0 80 builds 0xD800 and
            // E0 80 80 builds 0, both refused below.
            c = c << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if ((length == 3 && c < 0x800) || (length == 4 && c < 0x10000) || c > 0x10FFFF ||
            (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    // For "a", U+20AC and U+1F600 in a row, the eight bytes hold three lead bytes, and F0 adds one
    // more: four units.
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;  // a lead byte starts a character
        if (byte >= 0xF0) ++units;           // past U+FFFF: a surrogate pair
    }
    return units;
}

}  // namespace pralo::macsim
