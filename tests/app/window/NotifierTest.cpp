// The notifier alone, against a notification service on a bus of the test's own: notices that
// come faster than the service answers still end as one on screen.
#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "NotificationRecorder.hpp"
#include "app/Notifier.hpp"

namespace pralo::test {
namespace {

TEST(NotifierTest, NoticesFasterThanTheServiceAnswersReplaceOneAnotherAndTheNewestIsShown) {
    ensureQtApp();
    PrivateBus bus;
    NotificationRecorder recorder(bus);
    int chosen = 0;
    app::Notifier notifier(bus.address(), [&] { ++chosen; });

    // The second waits for the first's id and the third takes its place, so nothing is shown
    // beside the first and the last is what stays.
    notifier.show(QStringLiteral("primeiro"), QStringLiteral("transfer.complete"));
    notifier.show(QStringLiteral("segundo"), QStringLiteral("transfer.complete"));
    notifier.show(QStringLiteral("terceiro"), QStringLiteral("transfer.error"));
    ASSERT_TRUE(waitFor([&] { return recorder.calls().size() >= 2; }));
    const auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].body, QStringLiteral("primeiro"));
    EXPECT_EQ(calls[0].replacesId, 0u);
    EXPECT_EQ(calls[1].body, QStringLiteral("terceiro"));
    EXPECT_EQ(calls[1].replacesId, calls[0].answered);
    EXPECT_EQ(calls[1].hints.value(QStringLiteral("category")).toString(),
              QStringLiteral("transfer.error"));

    recorder.choose(calls[1].answered);
    ASSERT_TRUE(waitFor([&] { return chosen == 1; }));
}

}  // namespace
}  // namespace pralo::test
