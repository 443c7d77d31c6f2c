#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "shell/island_prefs.h"
#include "shell/islands.h"
#include "shell/panel.h"
#include "shell/wall_clock.h"
#include "world.h"

namespace qk::app::testing {
namespace {

using Layer = IslandLayer;
using Size = rt::LogicalSize;

IslandPrefs look(std::optional<double> width, std::optional<double> scale) {
    IslandPrefs p;
    p.width = width;
    p.scale = scale;
    return p;
}

// Starts every test from the default look, as a first start without "island.json" does.
void default_look(const World& w) {
    std::error_code ignored;
    fs::remove(w.data_dir() / "island.json", ignored);
    load_island_prefs(w.app);
    ASSERT_EQ(current_island_prefs(), IslandPrefs{});
}

// Where the island was last asked to stand, in logical pixels.
std::optional<rt::LogicalPosition> placed_at(const World& w, std::string_view label) {
    std::optional<rt::LogicalPosition> at;
    for (const auto& c : w.h->calls(hl::Op::set_position))
        if (c.target == label && c.detail.contains("logical"))
            at = rt::LogicalPosition{c.detail["logical"][0].get<double>(), c.detail["logical"][1].get<double>()};
    return at;
}

Size size_of(const World& w, std::string_view label) { return w.h->window(label)->inner_size; }

std::vector<std::string> island_labels(const World& w) {
    std::vector<std::string> out;
    for (const auto& l : w.app.window_labels())
        if (l.starts_with("island-")) out.push_back(l);
    return out;
}

const rt::Monitor kPlain = hl::make_monitor(0, 0, 1920, 1080, 1.0, 40);
const rt::Monitor kRightAt125 = hl::make_monitor(1920, 0, 2560, 1440, 1.25, 40);
// A taskbar at the top left: the work area starts at (100, 40).
const rt::Monitor kTopBar = [] {
    rt::Monitor m = hl::make_monitor(0, 0, 1920, 1080, 1.0);
    m.work_area_position = {100, 40};
    m.work_area_size = {1820, 1040};
    return m;
}();

// ---- geometry ---------------------------------------------------------------------------

TEST(IslandGeometry, ClampsWidthAndScalePerMode) {
    struct Case {
        IslandPrefs prefs;
        Size arming;
        Size locked;
    };
    const std::vector<Case> cases = {
        {look({}, {}), {380, 80}, {480, 96}},
        {look(420, {}), {340, 80}, {420, 96}},  // 320 would be too narrow
        {look(700, {}), {540, 80}, {640, 96}},
        {look(300, {}), {340, 80}, {420, 96}},
        {look({}, 2.0), {1.3 * 380, 1.3 * 80}, {1.3 * 480, 1.3 * 96}},
        {look({}, 0.5), {0.85 * 380, 0.85 * 80}, {0.85 * 480, 0.85 * 96}},
        {look(640, 1.3), {1.3 * 540, 1.3 * 80}, {832, 1.3 * 96}},
        {look(9999, -1), {0.85 * 540, 0.85 * 80}, {0.85 * 640, 0.85 * 96}},
    };
    for (const auto& c : cases) {
        const std::string what = serialize_island_prefs(c.prefs);
        EXPECT_EQ(island_size(c.prefs, IslandMode::arming), c.arming) << what;
        EXPECT_EQ(island_size(c.prefs, IslandMode::unlocked), c.arming) << what;
        EXPECT_EQ(island_size(c.prefs, IslandMode::locked), c.locked) << what;
    }
    EXPECT_DOUBLE_EQ(island_size(look(640, 1.3), IslandMode::locked).height, 124.8);
}

TEST(IslandGeometry, InitializationScriptCarriesThePreferences) {
    EXPECT_EQ(island_init_script(IslandPrefs{}),
              "window.__QK_ISLAND = { platform: 'windows', notch: false, prefs: "
              "{\"width\":null,\"radius\":null,\"scale\":null,\"layer\":null} };");
    IslandPrefs p{480, 18, 1.1, Layer::everything};
    EXPECT_EQ(island_init_script(p),
              "window.__QK_ISLAND = { platform: 'windows', notch: false, prefs: "
              "{\"width\":480.0,\"radius\":18.0,\"scale\":1.1,\"layer\":\"everything\"} };");
}

// ---- showing ----------------------------------------------------------------------------

TEST(IslandShow, OneIslandPerMonitorAtTheTopCentre) {
    struct Case {
        const char* name;
        rt::Monitor monitor;
        IslandMode mode;
        rt::LogicalPosition at;
        Size size;
    };
    const std::vector<Case> cases = {
        {"plain arming", kPlain, IslandMode::arming, {770, 8}, {380, 80}},
        {"plain locked", kPlain, IslandMode::locked, {720, 8}, {480, 96}},
        {"plain unlocked", kPlain, IslandMode::unlocked, {770, 8}, {380, 80}},
        // The whole monitor counts, not its work area: a taskbar at the top changes nothing.
        {"work area ignored", kTopBar, IslandMode::arming, {770, 8}, {380, 80}},
        // Logical 1280 wide at x 0 and 540 down.
        {"scale 2 below", hl::make_monitor(0, 1080, 2560, 1440, 2.0), IslandMode::locked, {400, 548}, {480, 96}},
    };
    for (const auto& c : cases) {
        World w({c.monitor});
        default_look(w);
        show_islands(w.app, c.mode);
        EXPECT_EQ(island_labels(w), std::vector<std::string>{"island-0"}) << c.name;
        EXPECT_EQ(placed_at(w, "island-0"), c.at) << c.name;
        EXPECT_EQ(size_of(w, "island-0"), c.size) << c.name;
        EXPECT_TRUE(w.h->window("island-0")->visible) << c.name;
    }
}

TEST(IslandShow, BuiltWithItsSettingsAndReusedAcrossModes) {
    World w({kPlain, kRightAt125});
    default_look(w);
    const std::uint64_t before = wall_clock_ms();
    show_islands(w.app, IslandMode::arming);
    EXPECT_GE(ISLANDS_SHOWN_AT_MS.load(), before);

    EXPECT_EQ(island_labels(w), (std::vector<std::string>{"island-0", "island-1"}));
    const rt::WindowBuilder b = w.h->window("island-1")->builder;
    EXPECT_EQ(b.page, "island.html");
    EXPECT_EQ(b.title, "Quellkey");
    EXPECT_EQ(b.inner_size, (Size{380, 80}));
    EXPECT_EQ(b.initialization_scripts, std::vector<std::string>{island_init_script(IslandPrefs{})});
    EXPECT_TRUE(b.visible);
    EXPECT_FALSE(b.decorations);
    EXPECT_TRUE(b.transparent);
    EXPECT_TRUE(b.always_on_top);
    EXPECT_TRUE(b.skip_taskbar);
    EXPECT_FALSE(b.resizable);
    EXPECT_FALSE(b.shadow);
    EXPECT_FALSE(b.focused);
    EXPECT_TRUE(b.visible_on_all_workspaces);
    EXPECT_TRUE(b.maximizable);

    // The second monitor at physical (1920, 0), 2560 x 1440 at 1.25: logical 2048 wide from 1536.
    EXPECT_EQ(placed_at(w, "island-0"), (rt::LogicalPosition{770, 8}));
    EXPECT_EQ(placed_at(w, "island-1"), (rt::LogicalPosition{2370, 8}));

    // Locked: the same windows, re-placed and resized, their pages not reloaded.
    show_islands(w.app, IslandMode::locked);
    EXPECT_EQ(w.h->calls(hl::Op::build_window).size(), 2u);
    EXPECT_EQ(placed_at(w, "island-0"), (rt::LogicalPosition{720, 8}));
    EXPECT_EQ(placed_at(w, "island-1"), (rt::LogicalPosition{2320, 8}));
    EXPECT_EQ(size_of(w, "island-1"), (Size{480, 96}));
    EXPECT_EQ(w.count(hl::Op::show, "island-1"), 2u);

    // A reused window keeps the script of its creation.
    set_island_prefs(w.app, look(600, {}));
    show_islands(w.app, IslandMode::locked);
    EXPECT_EQ(w.h->window("island-0")->builder.initialization_scripts,
              std::vector<std::string>{island_init_script(IslandPrefs{})});
    EXPECT_EQ(size_of(w, "island-0"), (Size{600, 96}));
    hide_islands(w.app);
}

// The page's first look comes from the script the window is built with.
TEST(IslandShow, ANewIslandIsBuiltWithTheCurrentLook) {
    World w({kPlain});
    default_look(w);
    set_island_prefs(w.app, look(600, 1.1));
    show_islands(w.app, IslandMode::arming);
    EXPECT_EQ(w.h->window("island-0")->builder.initialization_scripts,
              std::vector<std::string>{"window.__QK_ISLAND = { platform: 'windows', notch: false, prefs: "
                                       "{\"width\":600.0,\"radius\":null,\"scale\":1.1,\"layer\":null} };"});
    hide_islands(w.app);
    ASSERT_TRUE(wait_until([&] { return island_labels(w).empty(); }));
    default_look(w);
}

// Hidden and shown again in one step on the loop (an after-glow's end, then a lock's
// start from a page or the tray): the closes are still queued when the show runs, yet
// the islands it shows stay, in the new mode.
TEST(IslandShow, ShownRightAfterAHideTheyStay) {
    World w({kPlain, kRightAt125});
    default_look(w);
    show_islands(w.app, IslandMode::unlocked);
    ASSERT_TRUE(w.app.run_on_main_thread_sync([&w] {
                       hide_islands(w.app);
                       show_islands(w.app, IslandMode::locked);
                   }).ok());
    w.h->drain();
    ASSERT_EQ(island_labels(w), (std::vector<std::string>{"island-0", "island-1"}));
    EXPECT_EQ(size_of(w, "island-0"), (Size{480, 96}));
    EXPECT_TRUE(w.h->window("island-1")->visible);
}

TEST(IslandShow, AnIslandThatCannotBeBuiltIsReportedAndTheOthersGoOn) {
    World w({kPlain, kRightAt125});
    default_look(w);
    w.h->fail_on(hl::Op::build_window, "out of windows", "island-0");
    ::testing::internal::CaptureStderr();
    show_islands(w.app, IslandMode::arming);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "could not open the island on monitor 0: out of windows\n");
    EXPECT_EQ(island_labels(w), std::vector<std::string>{"island-1"});
    EXPECT_TRUE(w.h->window("island-1")->visible);
}

TEST(IslandShow, NoMonitorListNoIslands) {
    World w({kPlain});
    default_look(w);
    w.h->fail_on(hl::Op::monitors, "no screen");
    ISLANDS_SHOWN_AT_MS.store(0);
    show_islands(w.app, IslandMode::arming);
    EXPECT_TRUE(island_labels(w).empty());
    EXPECT_GT(ISLANDS_SHOWN_AT_MS.load(), 0u);
}

TEST(IslandShow, IslandOfAMonitorThatWentAwayStaysUntilHidden) {
    World w({kPlain, kRightAt125});
    default_look(w);
    rt::WindowBuilder stray;
    stray.label = "island-7";
    stray.inner_size = {480, 96};
    ASSERT_TRUE(w.app.build_window(stray).ok());
    rt::WindowBuilder other;
    other.label = "overlay-0";
    ASSERT_TRUE(w.app.build_window(other).ok());
    w.h->clear_records();

    show_islands(w.app, IslandMode::locked);
    for (auto op : {hl::Op::set_position, hl::Op::set_size, hl::Op::show, hl::Op::close})
        EXPECT_EQ(w.count(op, "island-7"), 0u) << hl::op_name(op);
    EXPECT_EQ(size_of(w, "island-7"), (Size{480, 96}));

    ISLAND_PREVIEWING.store(true);
    hide_islands(w.app);
    EXPECT_FALSE(ISLAND_PREVIEWING.load());
    ASSERT_TRUE(wait_until([&] { return island_labels(w).empty(); }));
    EXPECT_TRUE(w.h->window("overlay-0")) << "only islands are closed";
}

// ---- new preferences re-place the open islands in their own shape ------------------------

TEST(IslandPrefsChange, OpenIslandsKeepTheShapeOfTheirMode) {
    struct Case {
        const char* name;
        IslandPrefs shown_with;
        IslandMode mode;
        IslandPrefs changed_to;
        Size want;
    };
    const std::vector<Case> cases = {
        {"arming", look({}, {}), IslandMode::arming, look(600, 1.2), {600, 96}},
        {"locked", look({}, {}), IslandMode::locked, look(600, 1.2), {720, 1.2 * 96}},
        {"unlocked", look(640, {}), IslandMode::unlocked, look({}, 0.85), {0.85 * 380, 0.85 * 80}},
        // No fixed height tells the shapes apart over the whole scale range: arming at 1.3
        // (104 high) is taller than locked at 0.85 (81.6 high).
        {"arming at 1.3 to 0.85", look({}, 1.3), IslandMode::arming, look({}, 0.85), {0.85 * 380, 0.85 * 80}},
        {"locked at 0.85 to 1.3", look({}, 0.85), IslandMode::locked, look({}, 1.3), {1.3 * 480, 1.3 * 96}},
    };
    World w({kPlain, kRightAt125});
    for (const auto& c : cases) {
        set_island_prefs(w.app, c.shown_with);
        show_islands(w.app, c.mode);
        w.h->clear_records();
        set_island_prefs(w.app, c.changed_to);
        for (const char* label : {"island-0", "island-1"}) {
            EXPECT_EQ(size_of(w, label), c.want) << c.name << " " << label;
            EXPECT_EQ(w.count(hl::Op::set_position, label), 1u) << c.name;
        }
        EXPECT_EQ(placed_at(w, "island-1"), (rt::LogicalPosition{(2048 - c.want.width) / 2 + 1536, 8})) << c.name;
        EXPECT_EQ(w.broadcasts("island-prefs"), std::vector<rt::Json>{island_prefs_value(c.changed_to)}) << c.name;
        hide_islands(w.app);
        ASSERT_TRUE(wait_until([&] { return island_labels(w).empty(); }));
    }
}

TEST(IslandPrefsChange, UnclearIslandsTakeTheRulesShape) {
    struct Case {
        const char* name;
        std::function<void(World&)> spoil;
        Size want;
    };
    const std::vector<Case> cases = {
        {"hidden", [](World& w) { ASSERT_TRUE(w.app.get_window("island-0")->hide().ok()); }, {600, 96}},
        {"visibility unknown", [](World& w) { w.h->fail_on(hl::Op::is_visible, "?", "island-0"); }, {600, 96}},
        {"size unknown", [](World& w) { w.h->fail_on(hl::Op::outer_size, "?", "island-0"); }, {500, 80}},
        {"scale unknown", [](World& w) { w.h->fail_on(hl::Op::scale_factor, "?", "island-0"); }, {500, 80}},
    };
    World w({kPlain});
    for (const auto& c : cases) {
        set_island_prefs(w.app, IslandPrefs{});
        show_islands(w.app, IslandMode::locked);
        c.spoil(w);
        set_island_prefs(w.app, look(600, {}));
        EXPECT_EQ(size_of(w, "island-0"), c.want) << c.name;
        w.h->clear_failures();
        hide_islands(w.app);
        ASSERT_TRUE(wait_until([&] { return island_labels(w).empty(); }));
    }
}

TEST(IslandPrefsChange, OnlyIslandLabelsWithAMonitorIndexAreTouched) {
    World w({kPlain, kRightAt125});
    default_look(w);
    for (const char* label : {"island-", "island-x", "island-1a", "island-18446744073709551616", "islands-0", "main"}) {
        rt::WindowBuilder b;
        b.label = label;
        b.inner_size = {100, 50};
        ASSERT_TRUE(w.app.build_window(b).ok()) << label;
    }
    rt::WindowBuilder far;
    far.label = "island-5";  // a monitor that is not there: the window is left where it is
    far.inner_size = {100, 50};
    ASSERT_TRUE(w.app.build_window(far).ok());
    rt::WindowBuilder lead;
    lead.label = "island-01";  // leading zero: still monitor 1
    lead.inner_size = {100, 50};
    ASSERT_TRUE(w.app.build_window(lead).ok());
    w.h->clear_records();

    set_island_prefs(w.app, look(500, {}));
    for (const char* label : {"island-", "island-x", "island-1a", "island-18446744073709551616", "islands-0", "main",
                              "island-5"})
        EXPECT_EQ(w.count(hl::Op::set_position, label), 0u) << label;
    // 50 high is nearer the arming shape (80) than the locked one (96).
    EXPECT_EQ(placed_at(w, "island-01"), (rt::LogicalPosition{(2048 - 400) / 2.0 + 1536, 8}));
    EXPECT_EQ(size_of(w, "island-01"), (Size{400, 80}));
}

// ---- preview ----------------------------------------------------------------------------

TEST(IslandPreview, NothingWhileALockArmsOrRuns) {
    for (LockPhase phase : {LockPhase::arming, LockPhase::locked}) {
        World w({kPlain});
        w.set_phase(phase);
        preview_island(w.app);
        EXPECT_FALSE(ISLAND_PREVIEWING.load());
        EXPECT_TRUE(island_labels(w).empty());
        EXPECT_TRUE(w.h->emissions().empty());
    }
}

// Two requests 1.5 s apart: one showing, one "island-preview", the panel's focus given back
// once, and the islands closed 4 s after the second request.
TEST(IslandPreview, LastsFourSecondsAfterTheLastRequest) {
    World w({kPlain, kRightAt125});
    default_look(w);
    ASSERT_TRUE(create_panel_window(w.app).ok());
    open_panel(w.app);
    const std::size_t focus_before = w.count(hl::Op::focus, "main");

    const auto first = w.clock->now();
    preview_island(w.app);
    EXPECT_TRUE(ISLAND_PREVIEWING.load());
    EXPECT_EQ(island_labels(w), (std::vector<std::string>{"island-0", "island-1"}));
    EXPECT_EQ(size_of(w, "island-0"), (Size{480, 96}));
    EXPECT_EQ(w.broadcasts("island-preview"), std::vector<rt::Json>{nullptr});
    // The re-focus and the end of the preview wait; the focus comes back after 80 ms.
    ASSERT_TRUE(w.pass(79ms, 2));
    EXPECT_EQ(w.count(hl::Op::focus, "main"), focus_before);
    ASSERT_TRUE(w.pass(1ms));
    ASSERT_TRUE(wait_until([&] { return w.count(hl::Op::focus, "main") == focus_before + 1; }, 1000ms));
    EXPECT_GE(w.clock->now() - first, 80ms);

    ASSERT_TRUE(w.pass(first + 1500ms - w.clock->now()));
    const auto second = w.clock->now();
    preview_island(w.app);
    EXPECT_EQ(w.broadcasts("island-preview").size(), 1u);
    EXPECT_EQ(w.h->calls(hl::Op::build_window).size(), 3u);  // the panel and two islands

    ASSERT_TRUE(w.pass(first + 4300ms - w.clock->now(), 2));  // both ends wait
    EXPECT_TRUE(ISLAND_PREVIEWING.load()) << "the first request's end no longer counts";
    EXPECT_EQ(island_labels(w).size(), 2u);
    EXPECT_EQ(w.count(hl::Op::focus, "main"), focus_before + 1);

    ASSERT_TRUE(w.pass(second + 4000ms - 1ms - w.clock->now()));
    EXPECT_EQ(island_labels(w).size(), 2u) << "still previewing just before 4 s after the second request";
    ASSERT_TRUE(w.pass(1ms));
    ASSERT_TRUE(wait_until([&] { return island_labels(w).empty(); }, 4000ms));
    EXPECT_GE(w.clock->now() - second, 4000ms);
    EXPECT_FALSE(ISLAND_PREVIEWING.load());
    EXPECT_TRUE(w.h->window("main")->visible) << "the preview never hid the panel";
}

// A lock that starts during a preview takes its islands over: the preview's end clears the
// flag but leaves them open.
TEST(IslandPreview, ALockTakesTheIslandsOver) {
    World w({kPlain});
    default_look(w);
    preview_island(w.app);
    const auto started = w.clock->now();
    w.set_phase(LockPhase::arming);
    show_islands(w.app, IslandMode::arming);
    EXPECT_EQ(size_of(w, "island-0"), (Size{380, 80}));

    ASSERT_TRUE(w.pass(4s - 1ms, 2));  // the re-focus and the end
    EXPECT_TRUE(ISLAND_PREVIEWING.load());
    ASSERT_TRUE(w.pass(1ms));
    ASSERT_TRUE(wait_until([] { return !ISLAND_PREVIEWING.load(); }, 5000ms));
    EXPECT_GE(w.clock->now() - started, 3900ms);
    ASSERT_TRUE(w.pass(50ms));
    EXPECT_EQ(island_labels(w), std::vector<std::string>{"island-0"});
    EXPECT_EQ(w.count(hl::Op::close, "island-0"), 0u);
}

// Hiding the islands ends a preview at once; the next request starts a new one.
// The preview ends while the loop is busy starting a lock: the end must see the lock and
// leave its arming islands open.
TEST(IslandPreview, ALockThatBeginsAsThePreviewEndsKeepsItsIslands) {
    World w({hl::make_monitor(0, 0, 1920, 1080, 1.0, 40)});
    load_island_prefs(w.app);
    preview_island(w.app);
    ASSERT_TRUE(w.pass(3800ms, 2));  // the re-focus and the end
    std::atomic<bool> done{false};
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    // Hold the loop across the end of the preview, then begin the lock there, as a
    // start_lock command would.
    ASSERT_TRUE(w.app.run_on_main_thread([&, held] {
        held.wait();
        w.set_phase(LockPhase::arming);
        show_islands(w.app, IslandMode::arming);
        done = true;
    }));
    w.clock->advance(200ms);  // the preview ends and asks the held loop to close it
    ASSERT_TRUE(w.h->wait_for_loop_backlog(1));
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return done.load(); }, 3000ms));
    ASSERT_TRUE(w.clock->wait_until_settled());  // the end is done
    ASSERT_TRUE(w.app.run_on_main_thread_sync([] {}).ok());
    EXPECT_FALSE(ISLAND_PREVIEWING.load());
    EXPECT_EQ(island_labels(w), std::vector<std::string>{"island-0"});
    w.set_phase(LockPhase::idle);
}

TEST(IslandPreview, HidingEndsItAndANewRequestStartsAgain) {
    World w({kPlain});
    default_look(w);
    preview_island(w.app);
    hide_islands(w.app);
    EXPECT_FALSE(ISLAND_PREVIEWING.load());
    ASSERT_TRUE(wait_until([&] { return island_labels(w).empty(); }));

    preview_island(w.app);
    EXPECT_TRUE(ISLAND_PREVIEWING.load());
    EXPECT_EQ(w.broadcasts("island-preview").size(), 2u);
    EXPECT_EQ(island_labels(w), std::vector<std::string>{"island-0"});
    ASSERT_TRUE(w.pass(4s, 4));  // each preview's re-focus and end
    ASSERT_TRUE(wait_until([&] { return island_labels(w).empty(); }, 5000ms));
    EXPECT_FALSE(ISLAND_PREVIEWING.load());
}

// Islands shown and hidden from several threads at once, while the look changes: each
// showing and each hiding happens whole, and nothing races (checked under ThreadSanitizer).
TEST(IslandThreads, ShowHideAndNewLooksFromSeveralThreads) {
    World w({kPlain, kRightAt125});
    default_look(w);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&w, t] {
            for (int i = 0; i < 20; ++i) {
                show_islands(w.app, t == 0 ? IslandMode::arming : IslandMode::locked);
                if (i % 5 == 4) hide_islands(w.app);
                current_island_prefs();  // read only to race the writers
            }
        });
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(w.app.run_on_main_thread_sync([&w, i] { set_island_prefs(w.app, look(420 + 10 * i, 1.0)); }).ok());
    for (auto& t : threads) t.join();
    show_islands(w.app, IslandMode::locked);
    EXPECT_EQ(size_of(w, "island-0"), (Size{510, 96}));
    EXPECT_EQ(size_of(w, "island-1"), (Size{510, 96}));
    hide_islands(w.app);
}

}  // namespace
}  // namespace qk::app::testing
