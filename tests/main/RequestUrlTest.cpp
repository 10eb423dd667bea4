/*
 * Checks how a pralo-osirix request is turned into the manifest URL it carries. A table of
 * requests pins the parsing: scheme and host must match in exact case, the first item named url
 * wins, and its value comes back percent-decoded. A second test joins the decoder to the approval
 * rule, so that bytes decoded from the request still count when the URL is judged.
 */
#include "main/RequestUrl.hpp"

#include <gtest/gtest.h>

#include "rules/Approval.hpp"

namespace pralo {
namespace {

const std::string manifest =
    "http://localhost:8080/api/osirix-connector/" + std::string(43, 'a') + "/manifest";
const std::string encoded = "http%3A%2F%2Flocalhost%3A8080%2Fapi%2Fosirix-connector%2F" +
                            std::string(43, 'a') + "%2Fmanifest";

TEST(ManifestUrlOfRequest, TakesTheFirstUrlItemDecoded) {
    struct Case {
        std::string request;
        std::optional<std::string> url;
    };
    // An empty value and a missing one differ: "url=" gives an empty string, while "url" alone
    // gives nullopt. The item's name is decoded before it is compared, so "u%72l" counts as "url".
    const Case cases[] = {
        {"pralo-osirix://download?url=" + encoded, manifest},
        {"pralo-osirix://download?url=" + manifest, manifest},  // "/" and ":" may stay unescaped
        {"pralo-osirix://download/any/path?x=1&url=" + encoded + "&url=other#frag", manifest},
        {"pralo-osirix://download?u%72l=" + encoded, manifest},
        {"pralo-osirix://download?url=a+b%2Bc", "a+b+c"},  // "+" stays "+"
        {"pralo-osirix://download?url=", ""},
        {"pralo-osirix://download?url=x%00y", std::string("x\0y", 3)},  // kept, not cut short
        {"pralo-osirix://download?url", std::nullopt},                  // an item without a value
        {"pralo-osirix://download?URL=" + encoded, std::nullopt},
        {"pralo-osirix://download?urls=" + encoded, std::nullopt},
        {"pralo-osirix://download", std::nullopt},
        {"pralo-osirix://download?", std::nullopt},
        {"pralo-osirixx://download?url=" + encoded, std::nullopt},
        {"Pralo-Osirix://download?url=" + encoded, std::nullopt},
        {"pralo-osirix://downloads?url=" + encoded, std::nullopt},
        {"pralo-osirix://Download?url=" + encoded, std::nullopt},
        {"pralo-osirix:download?url=" + encoded, std::nullopt},
        {"pralo-osirix://download?url=%zz", std::nullopt},  // does not parse as a URL
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(manifestUrlOfRequest(c.request), c.url) << c.request;
}

TEST(ManifestUrlOfRequest, ANulByteCannotSmuggleAnApprovedPrefix) {
    // "%00%3Fx" decodes to three bytes, NUL, "?" and "x", hence the size of the manifest URL plus
    // 3. Cut at the NUL, the text would equal an approved URL, so the approval rule has to judge
    // the full length.
    const auto url = manifestUrlOfRequest("pralo-osirix://download?url=" + encoded + "%00%3Fx");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->size(), manifest.size() + 3);
    EXPECT_FALSE(approvedManifest(*url));
}

}  // namespace
}  // namespace pralo
