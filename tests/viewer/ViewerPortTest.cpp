/*
 * Checks a table of texts against what viewerPort returns: the number when the port is acceptable,
 * nullopt otherwise.
 */
#include "viewer/Viewer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pralo {
namespace {

TEST(ViewerPort, TakesOnlyADecimalPortFrom1024To65535) {
    // Both ends of the range and their neighbours are here. A plus sign or a leading zero is still
    // accepted, while 0x1f90, which is 8080 in hexadecimal, is not.
    const struct {
        std::string text;
        std::optional<int> port;
    } cases[] = {
        {"8080", 8080},
        {"1024", 1024},
        {"65535", 65535},
        {"+8080", 8080},
        {"08080", 8080},
        {"1023", std::nullopt},
        {"65536", std::nullopt},
        {"0", std::nullopt},
        {"-8080", std::nullopt},
        {"-0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 8080", std::nullopt},
        {"8080 ", std::nullopt},
        {"80a0", std::nullopt},
        {"0x1f90", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"8080.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(viewerPort(c.text), c.port) << '"' << c.text << '"';
}

}  // namespace
}  // namespace pralo
