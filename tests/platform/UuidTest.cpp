#include "platform/Uuid.hpp"

#include <gtest/gtest.h>

#include <set>

#include "rules/Approval.hpp"

namespace pralo {
namespace {

TEST(NewUuid, IsCanonicalUpperCaseVersionFourAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string uuid = newUuid();
        ASSERT_TRUE(
            valid(uuid, "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"))
            << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace pralo
