// Two monitors side by side (Xorg with the dummy driver, started by the gtk tier and
// named by QK_TEST_DUAL_DISPLAY): 1280 x 800 on the left, primary, with the tray panel,
// and 1024 x 768 to its right.

#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture.hpp"
#include "x_tools.hpp"

namespace qk::runtime::gtk::testing {
namespace {

// Index 0 is taken as the primary monitor on the left at the origin and index 1 as the one to its
// right, whose x of 1280 is the left monitor's width.
TEST(TwoMonitors, GdkListsBothWithTheirGeometry) {
    auto ms = runtime().monitors();
    ASSERT_TRUE(ms.ok()) << ms.error();
    ASSERT_EQ(ms->size(), 2u);
    const Monitor& left = (*ms)[0];
    const Monitor& right = (*ms)[1];
    EXPECT_EQ(left.name, std::optional<std::string>("DUMMY0"));
    EXPECT_EQ(left.position, (PhysicalPosition{0, 0}));
    EXPECT_EQ(left.size, (PhysicalSize{1280, 800}));
    EXPECT_EQ(right.name, std::optional<std::string>("DUMMY1"));
    EXPECT_EQ(right.position, (PhysicalPosition{1280, 0}));
    EXPECT_EQ(right.size, (PhysicalSize{1024, 768}));
    EXPECT_EQ(left.scale_factor, 1.0);
    EXPECT_EQ(right.scale_factor, 1.0);
    // The panel's strut takes room from the primary monitor only.
    EXPECT_LT(left.work_area_size.height, 800u);
    // Only the left monitor holds the panel, so the right one's work area is the whole monitor.
    EXPECT_EQ(right.work_area_position, right.position);
    EXPECT_EQ(right.work_area_size, right.size);

    auto primary = runtime().primary_monitor();
    ASSERT_TRUE(primary.ok() && primary->has_value());
    EXPECT_EQ(**primary, left);
    struct Case {
        double x, y;
        std::optional<Monitor> expected;
    };
    // The right monitor is 768 tall against the left's 800, so (1500, 780) lies in the empty
    // corner below it and belongs to no monitor; 2304 is 1280 + 1024, one past the right monitor's
    // last column, and 2303, 767 is its last pixel.
    const Case cases[] = {
        {0, 0, left}, {1279, 799, left}, {1280, 0, right}, {2303, 767, right}, {1500, 780, std::nullopt}, {2304, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = runtime().monitor_from_point(c.x, c.y);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(*m, c.expected) << c.x << "," << c.y;
    }
}

TEST(TwoMonitors, AWindowGoesWhereItIsPlacedOnTheSecondMonitor) {
    WindowBuilder b;
    b.label = "island-1";
    b.inner_size = {340, 80};
    // Centres the window on the right monitor: 1280 + (1024 - 340) / 2 = 1280 + 342 = 1622, the x
    // the geometry check expects, since a scale factor of 1.0 makes logical and physical pixels
    // equal.
    b.position = LogicalPosition{1280 + (1024 - 340) / 2.0, 8};
    b.decorations = false;
    b.focused = false;
    ASSERT_TRUE(open_window(b).ok());
    auto id = runtime().x_window("island-1");
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(eventually([&] {
        auto g = qk::test::x::geometry(*id);
        return g && g->x == 1622 && g->y == 8 && g->width == 340 && g->height == 80;
    }));
    close_all_windows();
}

}  // namespace
}  // namespace qk::runtime::gtk::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // An unset or empty variable ends the run with exit code 1 before any test runs.
    const char* dual = std::getenv("QK_TEST_DUAL_DISPLAY");
    if (!dual || !*dual) {
        std::fprintf(stderr, "QK_TEST_DUAL_DISPLAY must name a two-monitor X display (scripts/tiers/50-gtk.sh starts one)\n");
        return 1;
    }
    // Must come before the first runtime() call in any test, since that call starts GTK, which
    // connects to the display DISPLAY names then; InitGoogleTest runs first so it can take its own
    // flags out of argv.
    setenv("DISPLAY", dual, 1);
    return RUN_ALL_TESTS();
}
