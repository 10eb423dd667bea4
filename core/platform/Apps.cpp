/*
 * Reads an Info.plist's text and takes a bundle's path apart, without touching the file system.
 * parseInfoPlist looks up two keys through plistString and passes the program name through
 * isPlainFileName. bundleOfProgram goes the other way, from a program's path up to its bundle.
 */
#include "platform/Apps.hpp"

#include <pugixml.hpp>

namespace pralo {

namespace {

std::optional<std::string> plistString(const pugi::xml_document& document, std::string_view key) {
    const pugi::xml_node dict = document.child("plist").child("dict");
    for (pugi::xml_node entry = dict.child("key"); entry; entry = entry.next_sibling("key")) {
        if (std::string_view(entry.child_value()) != key) continue;
        // A plist dictionary is flat: a key's value is the element right after it, so a value of
        // another type ends the search here.
        const pugi::xml_node value = entry.next_sibling();
        if (std::string_view(value.name()) != "string") return std::nullopt;
        std::string text = value.child_value();
        if (text.empty()) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

}  // namespace

bool isPlainFileName(std::string_view name) {
    // The length 2 is spelled out because the zero byte would otherwise end the literal after the
    // slash.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<std::filesystem::path> bundleOfProgram(const std::filesystem::path& program) {
    const std::filesystem::path macos = program.parent_path();
    const std::filesystem::path contents = macos.parent_path();
    // "/A/X.app/Contents/MacOS/x" gives "/A/X.app"; a program one folder deeper gives nothing.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    return contents.parent_path();
}

InfoPlist parseInfoPlist(std::string_view text) {
    pugi::xml_document document;
    // The doctype is skipped, never followed: no entity is loaded or expanded.
    if (!document.load_buffer(text.data(), text.size(), pugi::parse_default)) return {};
    InfoPlist info;
    info.identifier = plistString(document, "CFBundleIdentifier");
    info.executable = plistString(document, "CFBundleExecutable");
    if (info.executable && !isPlainFileName(*info.executable)) info.executable.reset();
    return info;
}

}  // namespace pralo
