// The widgets library builds against the core and a widget can be shown offscreen.
#include <gtest/gtest.h>

#include <QWidget>

TEST(ViewsSmoke, AWidgetShowsOffscreen) {
    QWidget widget;
    widget.resize(100, 80);
    widget.show();
    EXPECT_TRUE(widget.isVisible());
}
