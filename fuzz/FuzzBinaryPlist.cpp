// A binary Info.plist as the macOS calls' stand-in reads it: offsets, counts and references all
// come from the file, so none may reach outside it or loop, and what it gives is clean text.

#include "FuzzCheck.hpp"
#include "PropertyList.hpp"

using pralo::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto info = pralo::macsim::parseBinaryPlist({data, size});
    if (!info) return 0;
    for (const auto& [key, value] : *info) {
        expect(pralo::macsim::validUtf8(key), "keys are UTF-8");
        expect(key.find('\0') == std::string::npos, "no NUL in a key");
        if (!value) continue;
        expect(pralo::macsim::validUtf8(*value), "strings are UTF-8");
        expect(value->find('\0') == std::string::npos, "no NUL in a string");
    }
    return 0;
}
