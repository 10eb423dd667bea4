// The journal read back at start and on "Retomar", and the record of recent deliveries read with
// it. Whatever either yields must survive being written and read again unchanged, so a resume
// never loses or invents a delivered instance, and the journal's hand-built encoding must stay
// byte for byte what the JSON library writes for the same object.

#include <nlohmann/json.hpp>

#include "FuzzCheck.hpp"
#include "persist/Journal.hpp"
#include "persist/RecentDeliveries.hpp"

using namespace pralo;
using pralo::fuzz::expect;

namespace {

void checkRecent(std::string_view text) {
    const auto recent = journal::decodeRecent(text);
    if (!recent) return;
    const auto bytes = journal::encodeRecent(recent->boot, recent->url, recent->ids);
    expect(bytes.has_value(), "a record read can be written");
    const auto again = journal::decodeRecent(*bytes);
    expect(again && again->boot == recent->boot && again->url == recent->url &&
               again->ids == recent->ids,
           "a record written and read again unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkRecent(fuzz::text(data, size));
    const auto content = journal::decode(fuzz::text(data, size));
    if (!content || !content->url) return 0;

    const auto bytes = journal::encode(*content->url, content->delivered);
    expect(bytes.has_value(), "what was read can be written");
    expect(*bytes ==
               nlohmann::json({{"url", *content->url}, {"delivered", content->delivered}}).dump(),
           "the same bytes as the library's dump");
    const auto again = journal::decode(*bytes);
    expect(again && again->url == content->url && again->delivered == content->delivered,
           "written and read again unchanged");
    return 0;
}
