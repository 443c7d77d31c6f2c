// The X11 lock against a real X server (the x11 tier's Xvfb), driven with xdotool: a
// second client must see no keys while the lock holds, but still its mouse clicks.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "../key_report_print.h"
#include "child_process.h"
#include "fake_keys.h"
#include "keylock/keylock.h"
#include "keylock/wait_clock.h"

namespace qk::keylock {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::run;

KeyReport key(const char* label) { return KeyReport{KeyReport::Key{label}}; }
KeyReport chord() { return KeyReport{KeyReport::UnlockChord{}}; }

struct Recorder {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<KeyReport> reports;

    KeyCallback callback() {
        return make_key_callback([this](KeyReport report) {
            std::lock_guard lock(mutex);
            reports.push_back(std::move(report));
            arrived.notify_all();
        });
    }
    // Waits for `count` reports, then takes what arrived.
    std::vector<KeyReport> take(std::size_t count) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, 5s, [&] { return reports.size() >= count; });
        return std::exchange(reports, {});
    }
    // Waits for `last`, then takes everything up to it.
    std::vector<KeyReport> take_until(const KeyReport& last) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, 5s, [&] { return !reports.empty() && reports.back() == last; });
        return std::exchange(reports, {});
    }
};

bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run(args);
}

std::vector<std::string> keys_among(const std::vector<std::string>& lines) {
    std::vector<std::string> keys;
    for (const std::string& line : lines) {
        if (line.rfind("key ", 0) == 0) keys.push_back(line);
    }
    return keys;
}

class X11Lock : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display: run scripts/tiers/20-x11.sh";
    }

    // A focused window of another client; proves first that typing reaches it.
    std::unique_ptr<Child> start_witness() {
        auto witness = std::make_unique<Child>(std::vector<std::string>{KEYLOCK_X11_WITNESS});
        EXPECT_EQ(witness->read_line(10s), std::optional<std::string>("ready"));
        EXPECT_TRUE(xdotool({"type", "k"}));
        EXPECT_TRUE(witness->lines_until("key k", 5s).has_value()) << "typing does not reach the witness";
        return witness;
    }
};

TEST_F(X11Lock, KeysAreSwallowedAndReportedWhileClicksStillArrive) {
    auto witness = start_witness();
    Recorder recorder;
    {
        auto started = start_hook({"all"}, recorder.callback());
        ASSERT_TRUE(started.ok()) << keylock_error_text(started.error());

        ASSERT_TRUE(xdotool({"type", "--delay", "20", "hi 1"}));
        EXPECT_EQ(recorder.take(4), (std::vector<KeyReport>{key("H"), key("I"), key("space"), key("1")}));

        ASSERT_TRUE(xdotool({"key", "--delay", "20", "BackSpace", "Return", "Tab", "Escape", "F5", "KP_Add", "comma"}));
        EXPECT_EQ(recorder.take(7), (std::vector<KeyReport>{key("\u232B"), key("\u23CE"), key("Tab"), key("Esc"),
                                                             key("\u00B7"), key("\u00B7"), key("\u00B7")}));

        // Shift and Alt combinations are key-downs of the letter; Ctrl and Alt themselves never count.
        ASSERT_TRUE(xdotool({"key", "--delay", "20", "shift+a", "alt+b", "ctrl+c"}));
        EXPECT_EQ(recorder.take(4), (std::vector<KeyReport>{key("\u00B7"), key("A"), key("B"), key("C")}));

        ASSERT_TRUE(xdotool({"key", "--delay", "20", "ctrl+alt+u", "alt+ctrl+u"}));
        ASSERT_TRUE(test::fake_keys(test::tap({"Control_R", "Alt_R"}, "u")));
        ASSERT_TRUE(test::fake_keys(test::tap({"Alt_R", "Control_L"}, "u")));
        EXPECT_EQ(recorder.take(4), (std::vector<KeyReport>{chord(), chord(), chord(), chord()}));

        ASSERT_TRUE(xdotool({"mousemove", "40", "40", "click", "1"}));
        auto before_click = witness->lines_until("button 1", 5s);
        ASSERT_TRUE(before_click.has_value()) << "the click did not reach the other client";
        EXPECT_EQ(keys_among(*before_click), std::vector<std::string>{});
    }

    // Dropped: the other client types again, and saw nothing of the locked keys.
    ASSERT_TRUE(xdotool({"type", "z"}));
    auto before_z = witness->lines_until("key z", 5s);
    ASSERT_TRUE(before_z.has_value()) << "the keyboard did not come back";
    EXPECT_EQ(keys_among(*before_z), std::vector<std::string>{});
    EXPECT_EQ(recorder.take(0), std::vector<KeyReport>{});
}

TEST_F(X11Lock, AKeyboardHeldByAnotherClientIsAskedForAgainThenRefused) {
    {
        // On a virtual clock: the port asks again every 50 ms, each time the test lets
        // those 50 ms pass, until it gives up.
        auto clock = std::make_shared<VirtualWaitClock>();
        WaitClockOverride use(clock);
        Child holder({KEYLOCK_X11_WITNESS, "grab", "0"});
        ASSERT_EQ(holder.read_line(5s), std::optional<std::string>("grabbed"));
        const auto before = clock->now();
        std::optional<base::Result<KeylockHandle, KeylockError>> started;
        WaitClock::TimePoint returned_at;
        std::atomic<bool> returned{false};
        std::thread starter([&] {
            started.emplace(start_hook({}, make_key_callback([](KeyReport) {})));
            returned_at = clock->now();
            returned = true;
        });
        // The start's own wait and the port's pause between two asks.
        while (!returned.load()) {
            if (clock->wait_for_waiters(2, 20ms)) clock->advance(50ms);
        }
        starter.join();
        const auto waited = returned_at - before;
        ASSERT_TRUE(started.has_value());
        ASSERT_FALSE(started->ok());
        EXPECT_EQ(started->error(),
                  KeylockError{KeylockError::Other{
                      "another application is holding the keyboard (an open menu, for example); close it and try again"}});
        EXPECT_GE(waited, 2s);
        EXPECT_LT(waited, 3s);
        EXPECT_EQ(waited, 2500ms);
    }
    {
        // A menu closed within the start window: the lock takes the keyboard after it.
        Child holder({KEYLOCK_X11_WITNESS, "grab", "700"});
        ASSERT_EQ(holder.read_line(5s), std::optional<std::string>("grabbed"));
        Recorder recorder;
        auto started = start_hook({}, recorder.callback());
        ASSERT_TRUE(started.ok()) << keylock_error_text(started.error());
        EXPECT_EQ(holder.read_line(1s), std::optional<std::string>("released"));
        ASSERT_TRUE(xdotool({"type", "q"}));
        EXPECT_EQ(recorder.take(1), std::vector<KeyReport>{key("Q")});
    }
}

TEST_F(X11Lock, AProcessThatDiesWhileLockedGivesTheKeyboardBack) {
    auto witness = start_witness();
    Child locker({KEYLOCK_X11_LOCKER});
    ASSERT_EQ(locker.read_line(5s), std::optional<std::string>("locked"));
    ASSERT_TRUE(xdotool({"type", "x"}));
    EXPECT_EQ(locker.read_line(5s), std::optional<std::string>("key X"));

    locker.kill(SIGKILL);
    locker.wait();
    ASSERT_TRUE(xdotool({"type", "y"}));
    auto before_y = witness->lines_until("key y", 5s);
    ASSERT_TRUE(before_y.has_value()) << "the keyboard stayed grabbed after the process died";
    EXPECT_EQ(keys_among(*before_y), std::vector<std::string>{});
}

TEST_F(X11Lock, StartsAgainAfterAStop) {
    Recorder recorder;
    for (const char* letter : {"a", "b"}) {
        auto started = start_hook({}, recorder.callback());
        ASSERT_TRUE(started.ok()) << keylock_error_text(started.error());
        ASSERT_TRUE(xdotool({"type", letter}));
        EXPECT_EQ(recorder.take(1).size(), 1u);
    }
}

// A first layout that is not Latin: the key right of Y still makes the chord with Ctrl
// and Alt, and letters keep their Latin labels, whether a Latin layout comes second or
// there is none at all. Typed by keycode (evdev: 30 is that key, 38 the A key, 10 the 1
// key), as typing by keysym would find or remap a key that gives the Latin letter.
TEST_F(X11Lock, ANonLatinFirstLayoutKeepsTheChordAndLatinLabels) {
    struct RestoreLayout {
        ~RestoreLayout() { run({"setxkbmap", "-layout", "us"}); }
    } restore;
    constexpr unsigned U = 30, A = 38, ONE = 10;
    for (const char* layout : {"ru,us", "ru"}) {
        ASSERT_TRUE(run({"setxkbmap", "-layout", layout})) << layout;
        const unsigned ctrl = test::keycode_of("Control_L"), alt = test::keycode_of("Alt_L");
        ASSERT_NE(ctrl, 0u);
        ASSERT_NE(alt, 0u);
        Recorder recorder;
        auto started = start_hook({}, recorder.callback());
        ASSERT_TRUE(started.ok()) << keylock_error_text(started.error());
        ASSERT_TRUE(test::fake_keycodes({{U, true}, {U, false}, {A, true}, {A, false}, {ONE, true}, {ONE, false},
                                         {ctrl, true}, {alt, true}, {U, true}, {U, false}, {alt, false},
                                         {ctrl, false}}));
        EXPECT_EQ(recorder.take_until(chord()), (std::vector<KeyReport>{key("U"), key("A"), key("1"), chord()}))
            << layout;
    }
}

TEST(X11LockWithoutDisplay, ReportsTheMissingDisplay) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display != nullptr ? display : "";
    setenv("DISPLAY", ":49.7", 1);  // a screen of a display nobody runs
    auto started = start_hook({}, make_key_callback([](KeyReport) {}));
    if (display != nullptr) setenv("DISPLAY", saved.c_str(), 1); else unsetenv("DISPLAY");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(keylock_error_text(started.error()), "cannot open the X display \":49.7\"");
}

}  // namespace
}  // namespace qk::keylock
