// A monitor at scale 2 (GDK_SCALE=2, set by the test's ctest entry): logical sizes and
// positions become twice as many physical pixels, and the runtime reports physical ones.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "x_tools.hpp"

namespace qk::runtime::gtk::testing {
namespace {

// Compares the X window's geometry exactly. It is false when the window's geometry cannot be read.
bool geometry_is(unsigned long id, int x, int y, int w, int h) {
    auto g = qk::test::x::geometry(id);
    return g && g->x == x && g->y == y && g->width == w && g->height == h;
}

TEST(Scale, LogicalPixelsFollowTheMonitorsScale) {
    auto ms = runtime().monitors();
    ASSERT_TRUE(ms.ok());
    ASSERT_EQ(ms->size(), 1u);
    EXPECT_EQ((*ms)[0].scale_factor, 2.0);
    EXPECT_EQ((*ms)[0].size, (PhysicalSize{1280, 800}));

    WindowBuilder b;
    b.label = "island-0";
    b.inner_size = {200, 100};
    b.position = LogicalPosition{40, 30};
    b.decorations = false;
    b.resizable = false;
    ASSERT_TRUE(open_window(b).ok());
    auto id = *runtime().x_window("island-0");
    // Logical (40, 30) with size 200 x 100, at scale 2, becomes physical (80, 60) with size 400 x
    // 200.
    ASSERT_TRUE(eventually([&] { return geometry_is(id, 80, 60, 400, 200); }));
    EXPECT_EQ(runtime().window_scale_factor("island-0").value_or(0), 2.0);
    EXPECT_EQ(runtime().window_outer_size("island-0").value_or({}), (PhysicalSize{400, 200}));

    // The position is physical and taken as it is. The size is logical and doubled, so 150 x 60
    // becomes 300 x 120.
    ASSERT_TRUE(runtime().set_window_position("island-0", PhysicalPosition{300, 100}).ok());
    ASSERT_TRUE(runtime().set_window_size("island-0", {150, 60}).ok());
    ASSERT_TRUE(eventually([&] { return geometry_is(id, 300, 100, 300, 120); }));
    // A logical position is doubled: (10, 20) becomes (20, 40), and the size stays 300 x 120.
    ASSERT_TRUE(runtime().set_window_position("island-0", LogicalPosition{10, 20}).ok());
    ASSERT_TRUE(eventually([&] { return geometry_is(id, 20, 40, 300, 120); }));
    close_all_windows();
}

}  // namespace
}  // namespace qk::runtime::gtk::testing
