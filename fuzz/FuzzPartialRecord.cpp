// The record beside a partial file in the staging folder, read when a run takes up what an
// earlier one kept. It is read only as written: whatever it yields is written back to the very
// same bytes, so no other spelling of a length, digest or transfer is ever believed.

#include "FuzzCheck.hpp"
#include "transfer/Staging.hpp"

using namespace pralo;
using pralo::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    const auto record = decodePartialRecord(text);
    if (!record) return 0;
    expect(encodePartialRecord(*record) == text, "read only as written");
    expect(partialFileName(record->id).find('/') == std::string::npos, "a name, never a path");
    return 0;
}
