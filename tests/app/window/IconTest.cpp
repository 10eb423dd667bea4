// The icon the windows show is the installed SVG, embedded and drawn at the sizes a desktop asks
// for: a missing resource or an SVG Qt cannot draw leaves every window with the generic icon.
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>

#include "AppTestSupport.hpp"
#include "app/MainWindow.hpp"

namespace pralo::test {
namespace {

TEST(IconTest, TheConnectorIconIsDrawnAtEverySize) {
    ensureQtApp();
    const QIcon icon = app::connectorIcon();
    ASSERT_FALSE(icon.isNull());
    for (const int side : {16, 32, 48, 256}) {
        const QImage image = icon.pixmap(side, side).toImage();
        ASSERT_EQ(image.size(), QSize(side, side));
        // Rounded corners stay clear; the middle is drawn.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << side;
        EXPECT_EQ(qAlpha(image.pixel(side / 2, side / 2)), 255) << side;
    }
}

}  // namespace
}  // namespace pralo::test
