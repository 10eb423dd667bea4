// An application bundle's Info.plist: the identifier that tells running viewers apart and the
// program name that a launch runs. The name must never reach outside the bundle's folder.

#include "FuzzCheck.hpp"
#include "platform/Apps.hpp"

using namespace pralo;
using pralo::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const InfoPlist info = parseInfoPlist(fuzz::text(data, size));
    expect(!info.identifier || !info.identifier->empty(), "no empty identifier");
    if (info.executable) {
        const std::string& name = *info.executable;
        expect(!name.empty() && name != "." && name != "..", "a name, not a folder");
        expect(name.find_first_of(std::string_view("/\0", 2)) == std::string::npos,
               "no folder part");
    }
    return 0;
}
