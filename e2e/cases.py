"""The cases: Quellkey used as a person uses it, from the first start to a covered lock on
two monitors. Each case gets its own desktop and fresh per-user folders."""

import json
import os
import re
import stat
import subprocess
import time

from Xlib import X

import a11y
import xdesk
from harness import OVERLAY_TITLE, PANEL_WIDTH, WELCOME_TITLE, fail_with
from program import descendants, running_pid, until

CASES = []


def case(monitors=1):
    def register(f):
        f.monitors = monitors
        f.case_name = f.__name__.replace("_", "-")
        CASES.append(f)
        return f
    return register


def near(a, b, tolerance):
    return abs(a - b) <= tolerance


ARMING = (380, 80)   # the default island while a lock arms and after it ends
LOCKED = (480, 96)   # the default island while locked


def check_only_icon_then_panel(ctx, q):
    """A start that must show nothing but the icon: the icon comes, no window does; a left
    click on the icon then shows the panel (it would hide it, had it opened by itself)."""
    ctx.tray_icon(q)
    shown = ctx.windows(q)
    assert not shown, f"only the tray icon should be there, but these windows show: {shown}"
    ctx.left_click_icon(q)
    ctx.wait_panel(q)
    assert not ctx.windows(q, WELCOME_TITLE), "the welcome tour opened"


@case()
def first_start_tour_then_panel(ctx):
    home = ctx.home()

    # Started at login before the tour was ever seen: the icon only, and no marker.
    q = ctx.start(home, "--autostart")
    check_only_icon_then_panel(ctx, q)
    assert ctx.quit_from_tray(q) == 0
    assert not os.path.lexists(home.marker), "a start at login wrote the first-run marker"

    # The first ordinary start: the tour, centred on the primary monitor, and no panel.
    q = ctx.start(home)
    tour = until("the welcome window", lambda: ctx.windows(q, WELCOME_TITLE), alive=q.running)[0]
    ctx.tray_icon(q)
    assert ctx.panel_window(q) is None, "the panel opened on the first start"
    assert (tour.width, tour.height) == (520, 680), f"the tour is {tour.width}x{tour.height}"
    primary = ctx.desk.primary()
    frame = ctx.desk.frame_extents(tour.id)
    assert frame and frame[2] > 0, "the tour has no title bar"
    # Centred on the monitor or on its work area (the tray's strip takes 32 px), give or
    # take the window manager's frame.
    cx, cy = tour.centre
    slack_x, slack_y = frame[0] + frame[1] + 1, frame[2] + frame[3] + 16 + 1
    assert near(cx, primary.x + primary.width // 2, slack_x), f"the tour is not centred across: {tour}"
    assert near(cy, primary.y + primary.height // 2, slack_y), f"the tour is not centred down: {tour}"
    assert not os.path.lexists(home.marker)

    # Walk the tour to its end with the pointer.
    tour_frame = ctx.frame(q, WELCOME_TITLE, containing="Get started")
    ctx.wait_painted(tour, "the tour", q)
    ctx.shot("tour")
    for button in ("Get started", "Continue"):
        ctx.press(tour_frame, "push button", button, q)
    # The user's defaults: a lock of 30 s.
    ctx.press(tour_frame, "radio button", "30 s", q)
    until("30 s to be chosen in the tour",
          lambda: a11y.checked(a11y.find(tour_frame, "radio button", "30 s")), alive=q.running)
    for button in ("Continue", "Open Quellkey"):
        ctx.press(tour_frame, "push button", button, q)
    until("the tour to close", lambda: not ctx.windows(q, WELCOME_TITLE), alive=q.running)
    panel_frame = ctx.wait_panel(q)
    # The panel, loaded since the start, shows the defaults just chosen.
    until("the panel to show the 30 s chosen in the tour",
          lambda: a11y.checked(a11y.find(panel_frame, "radio button", "30 s")), alive=q.running,
          seen=lambda: [a11y.name(r) for r in a11y.find_all(panel_frame, "radio button") if a11y.checked(r)])
    with open(home.marker) as f:
        assert f.read() == "1", "the marker's content"
    ctx.shot("panel-after-tour")
    assert ctx.quit_from_tray(q) == 0

    # The next start opens the panel by itself, next to the icon.
    q = ctx.start(home)
    panel_frame = ctx.wait_panel(q)
    icon = ctx.tray_icon(q)
    panel = ctx.panel_window(q)
    assert panel.x <= icon.centre[0] <= panel.x + panel.width, f"the panel {panel} is not at the icon {icon}"
    assert panel.y + panel.height <= icon.y, f"the panel {panel} covers the icon {icon}"
    assert not ctx.windows(q, WELCOME_TITLE), "the tour opened again"

    # "Open at login" leaves the desktop an entry that starts the program at login.
    ctx.press(panel_frame, "toggle button", "Open at login", q)
    entry = os.path.join(home.config_home, "autostart", "app.quellkey.desktop.desktop")
    until("the start-at-login entry", lambda: os.path.exists(entry), alive=q.running)
    until("the Open at login switch to be on",
          lambda: a11y.checked(a11y.find(panel_frame, "toggle button", "Open at login")), alive=q.running)
    argv = login_command(entry)
    assert argv == [os.path.realpath(ctx.binary), "--autostart"], f"the entry starts {argv}"
    assert ctx.quit_from_tray(q) == 0

    # Started as the desktop starts it at login, now that the tour was seen: the icon only.
    q = ctx.start_command(home, argv)
    check_only_icon_then_panel(ctx, q)
    assert ctx.quit_from_tray(q) == 0


def login_command(entry):
    """The command a desktop runs for a start-at-login entry, read the way GLib reads it."""
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    info = Gio.DesktopAppInfo.new_from_filename(entry)
    assert info is not None, f"{entry} is not a desktop entry GLib can read"
    assert info.get_boolean("X-GNOME-Autostart-enabled"), "the entry is not enabled"
    ok, argv = GLib.shell_parse_argv(info.get_commandline())
    return list(argv)


def start_welcomed(ctx, *args, home=None):
    home = home or ctx.home()
    home.welcomed()
    return home, ctx.start(home, *args)


def lock_from_panel(ctx, q):
    panel = ctx.wait_panel(q)
    ctx.press(panel, "push button", "Lock keyboard", q)
    until("the panel to hide", lambda: ctx.panel_window(q) is None, alive=q.running)


def clock_seconds(text):
    """The time left in a text that reads "m:ss left"."""
    m = re.search(r"\b(\d+):(\d\d) left", text)
    return int(m.group(1)) * 60 + int(m.group(2)) if m else None


def island_text(ctx, q):
    return "\n".join(a11y.all_text(f) for f in ctx.island_frames(q))


@case(monitors=2)
def lock_from_panel_with_defaults(ctx):
    # A Russian and English keyboard, Russian first: the letter keys give Cyrillic letters,
    # and the lock still takes Ctrl+Alt+U by its keys.
    subprocess.run(["setxkbmap", "-layout", "ru,us"], check=True)
    home, q = start_welcomed(ctx)
    ctx.wait_panel(q)
    rec = ctx.recorder()
    rec.focus()
    before = rec.mark()
    ctx.desk.type_keys("a")
    rec.wait_key("a", before)  # the client gets keys before any lock

    # The panel hides when another window takes the focus; the icon brings it back.
    until("the panel to hide when the focus goes elsewhere", lambda: ctx.panel_window(q) is None, alive=q.running)
    ctx.left_click_icon(q)
    lock_from_panel(ctx, q)
    arming = until("arming islands on every monitor", lambda: ctx.islands_on_every_monitor(q, *ARMING),
                   alive=q.running)
    for island in arming:
        ctx.wait_painted(island, "an arming island", q, share=0.6)
    ctx.shot("arming")
    until("locked islands on every monitor", lambda: ctx.islands_on_every_monitor(q, *LOCKED),
          timeout=30, alive=q.running)
    ctx.wait_locked(q)
    def locked_views():
        found = [f for f in ctx.island_frames(q) if a11y.find(f, "push button", "Hold to unlock")]
        return found if len(found) == 2 else None
    frames = until("the locked view of every island", locked_views, alive=q.running)
    text = a11y.all_text(frames[0])
    assert "Keyboard locked" in text, f"the island reads:\n{text}"
    left = clock_seconds(text)
    assert left is not None and 100 < left <= 120, f"a lock of the default 2 minutes shows:\n{text}"
    ctx.shot("locked")

    # Typed keys do not reach the client; its mouse clicks do.
    mark = rec.mark()
    rec.focus()
    ctx.desk.type_keys("q", "w", "e")

    # The panel, opened from the icon during the lock, says so.
    ctx.left_click_icon(q)
    panel = ctx.wait_panel(q)
    until("the panel's status to read Locked",
          lambda: a11y.find(panel, "push button", "Locked") is not None, alive=q.running)
    footer = a11y.all_text(panel)
    assert "Locked. Unlock from the bar at the top or press" in footer, f"the panel reads:\n{footer}"
    ctx.shot("panel-during-lock")
    assert not ctx.desk.keyboard_free(), "the keyboard came free while the panel was open"

    # Ctrl+Alt+U ends it; the islands count the ignored keys.
    ctx.desk.chord("Control_L", "Alt_L", "u")
    # The same island windows show the end for 2 s: read the ones already found, quickly.
    texts = []

    def counted():
        texts.append(" // ".join(a11y.all_text(f) for f in frames))
        return texts[-1].count("3 keys ignored") == 2
    until("the islands to count 3 ignored keys", counted, timeout=10, alive=q.running,
          seen=lambda: " | ".join(dict.fromkeys(t.replace("\n", " / ") for t in texts)))
    ctx.shot("unlocked")
    until("the keyboard to come free", ctx.desk.keyboard_free, alive=q.running)
    until("the panel's status to read Unlocked",
          lambda: a11y.find(panel, "push button", "Unlocked") is not None, alive=q.running,
          seen=lambda: a11y.all_text(panel)[:300])

    # Typing reaches the client again, and nothing typed during the lock ever did.
    rec.focus()
    ctx.desk.type_keys("z")
    after = rec.wait_key("z", mark)
    leaked = rec.keys_down(after, but="z")
    assert not leaked, f"keys typed during the lock reached the client: {leaked}"
    clicks = [e for e in after if e["type"] == "button-down"]
    assert len(clicks) >= 2, f"the clicks during and after the lock did not all arrive: {after}"
    until("the islands to close after the lock", lambda: not ctx.islands(q), alive=q.running)
    assert ctx.quit_from_tray(q) == 0


def overlays(ctx, q):
    return ctx.windows(q, OVERLAY_TITLE)


def overlay_clock(ctx, q, monitor):
    """The time left that the overlay on `monitor` tells assistive technology, in seconds. The
    overlay rewrites it only every 10 s (every second in the last 10), so it may be up to 10 s
    older than the clock on the screen, which has no text of its own there."""
    for f in a11y.frames(a11y.application(q.pid), OVERLAY_TITLE):
        if a11y.extents(f)[:2] == (monitor.x, monitor.y):
            timer = a11y.find(f, "timer")
            return clock_seconds(a11y.name(timer)) if timer is not None else None
    return None


def overlay_button(ctx, q, monitor):
    """The hold-to-unlock button of the overlay on `monitor`, with its centre."""
    for f in a11y.frames(a11y.application(q.pid), OVERLAY_TITLE):
        x, y, w, h = a11y.extents(f)
        if (x, y) == (monitor.x, monitor.y):
            b = a11y.find(f, "push button", "Hold to unlock")
            if b is not None and a11y.showing(b):
                return b, a11y.centre(b)
    return None


@case(monitors=2)
def covered_lock_hold_to_unlock(ctx):
    home, q = start_welcomed(ctx)
    panel = ctx.wait_panel(q)
    switch = until("the Cover the screen switch", lambda: a11y.find(panel, "toggle button", "Cover the screen"))
    assert not a11y.checked(switch), "Cover the screen is on by default"
    ctx.press(panel, "toggle button", "Cover the screen", q)
    until("Cover the screen to be on", lambda: a11y.checked(switch), alive=q.running)
    lock_from_panel(ctx, q)

    monitors = ctx.desk.monitors()
    assert len(monitors) == 2, monitors

    def covered():
        found = overlays(ctx, q)
        if len(found) != len(monitors):
            return None
        for m in monitors:
            if not any((w.x, w.y, w.width, w.height) == (m.x, m.y, m.width, m.height) for w in found):
                return None
        return found
    until("one overlay covering each monitor", covered, timeout=30, alive=q.running)
    ctx.wait_locked(q)
    assert not ctx.islands(q), "islands stayed under the overlays"
    first = until("the unlock button on the first monitor", lambda: overlay_button(ctx, q, monitors[0]),
                  alive=q.running)
    second = until("the unlock button on the second monitor", lambda: overlay_button(ctx, q, monitors[1]),
                   alive=q.running)
    for button, _ in (first, second):
        ctx.wait_drawn(button, "an unlock button", q)

    # Typed keys show on every overlay, newest last.
    ctx.desk.type_keys("q", "space", "Return", "1")

    def keys_shown():
        rows = [a11y.find(f, name_is="Last keys ignored")
                for f in a11y.frames(a11y.application(q.pid), OVERLAY_TITLE)]
        texts = [a11y.all_text(r).split("\n")[1:] if r else [] for r in rows]
        return texts if len(texts) == 2 and all(t == ["Q", "space", "\u23ce", "1"] for t in texts) else None
    until("the typed keys on both overlays", keys_shown, alive=q.running,
          seen=lambda: [a11y.all_text(a11y.find(f, name_is="Last keys ignored"))
                        for f in a11y.frames(a11y.application(q.pid), OVERLAY_TITLE)])
    ctx.shot("covered")

    # A hold shorter than the hold time does nothing: a press let go at once, the shortest
    # hold, whatever a busy machine makes of the time between the two. That nothing came of
    # it is read once the overlay's clock has told a new time left twice since it was first
    # read after the release. It tells one every 10 s: the first may come the next moment,
    # but the second comes 10 s later by the lock's own clock, long after a hold going on
    # since the press would have ended the lock.
    button, (x, y) = first
    ctx.desk.move(x, y)
    ctx.desk.button_down()
    ctx.desk.button_up()

    def clock():
        try:
            return overlay_clock(ctx, q, monitors[0])
        except a11y.Gone:
            return None
    told = [until("the first overlay's clock", clock, alive=q.running)]
    assert told[0] > 30, f"the lock is near its end, where its clock tells every second: {told[0]} s left"

    def told_two_new_times():
        shown = clock()
        if shown is None:
            return not covered()  # the overlay closed: the checks below say what that means
        if shown != told[-1]:
            told.append(shown)
        return len(told) > 2
    until("the first overlay's clock to tell two new times left", told_two_new_times, timeout=40,
          alive=q.running, seen=lambda: told)
    assert a11y.find(a11y.application(q.pid), "push button", "Unlocking") is None, "a short hold unlocked"
    assert covered(), "a short hold closed an overlay"
    assert not ctx.desk.keyboard_free(), "a short hold freed the keyboard"

    # Held through on the second monitor: the lock ends and every overlay closes.
    button, (x, y) = second
    ctx.desk.move(x, y)
    ctx.desk.button_down()
    try:
        until("the overlays to close while the button is held", lambda: not overlays(ctx, q),
              timeout=15, alive=q.running)
    finally:
        ctx.desk.button_up()
    until("the keyboard to come free", ctx.desk.keyboard_free, alive=q.running)
    ctx.shot("after-hold")
    until("the islands of the lock's end to close", lambda: not ctx.islands(q), alive=q.running)
    assert ctx.quit_from_tray(q) == 0


def island_clock(ctx, q):
    """The time left that the island shows, in seconds."""
    return clock_seconds(island_text(ctx, q))


@case()
def timed_lock_ends_by_itself(ctx):
    home, q = start_welcomed(ctx)
    panel = ctx.wait_panel(q)
    ctx.press(panel, "radio button", "30 s", q)
    until("30 s to be chosen", lambda: a11y.checked(a11y.find(panel, "radio button", "30 s")), alive=q.running)
    lock_from_panel(ctx, q)
    until("the locked island", lambda: ctx.islands_on_every_monitor(q, *LOCKED), timeout=30, alive=q.running)
    ctx.wait_locked(q)
    left = until("the island's clock", lambda: island_clock(ctx, q), alive=q.running)
    assert 0 < left <= 30, f"a 30 s lock shows {left} s left"
    frames = ctx.island_frames(q)
    ctx.shot("timed-lock")
    # Nothing more from us: the lock ends when its time is up, and the island says so.
    until("the lock to end by itself", ctx.desk.keyboard_free, timeout=60, interval=0.25, alive=q.running)
    texts = []

    def ended():
        texts.append(" // ".join(a11y.all_text(f) for f in frames))
        return "Unlocked" in texts[-1] and "0 keys ignored" in texts[-1]
    until("the island to say it is unlocked", ended, timeout=10, alive=q.running,
          seen=lambda: " | ".join(dict.fromkeys(t.replace("\n", " / ") for t in texts)))
    until("the islands to close", lambda: not ctx.islands(q), alive=q.running)
    assert ctx.quit_from_tray(q) == 0


def lock_from_tray(ctx, q, entry):
    ctx.menu(q, entry)
    until("the locked island", lambda: ctx.islands_on_every_monitor(q, *LOCKED), timeout=30, alive=q.running)
    ctx.wait_locked(q)


@case()
def kill_during_lock_frees_keyboard(ctx):
    home, q = start_welcomed(ctx, "--autostart")
    rec = ctx.recorder()
    rec.focus()
    lock_from_tray(ctx, q, "Lock for 5 minutes")
    left = until("the island's clock", lambda: island_clock(ctx, q), alive=q.running)
    assert 240 < left <= 300, f"a 5 minute lock shows {left} s left"
    mark = rec.mark()
    rec.focus()
    ctx.desk.type_keys("q")
    ctx.shot("locked")
    helpers = descendants(q.pid)  # the web views' processes
    assert helpers, "the program started no web view processes"
    q.kill9()
    ctx.desk.type_keys("z")
    after = rec.wait_key("z", mark)
    leaked = rec.keys_down(after, but="z")
    assert not leaked, f"a key typed during the lock reached the client: {leaked}"
    assert ctx.desk.keyboard_free()
    until("the islands to go with the program", lambda: not ctx.desk.windows_of(q.pid))
    until("the program's helper processes to end", lambda: not any(running_pid(p) for p in helpers),
          seen=lambda: [p for p in helpers if running_pid(p)])


@case()
def quit_from_tray_during_lock(ctx):
    home, q = start_welcomed(ctx, "--autostart")
    rec = ctx.recorder()
    rec.focus()
    lock_from_tray(ctx, q, "Lock until I unlock")
    until("the island to show a lock without a timer", lambda: "No timer" in island_text(ctx, q), alive=q.running)

    # A second lock from the menu is refused and leaves the running one as it is.
    ctx.menu(q, "Lock for 1 minute")
    until("the refusal on standard error", lambda: "tray lock: A lock is already running\n" in q.err(),
          alive=q.running)
    assert "No timer" in island_text(ctx, q) and not ctx.desk.keyboard_free(), "the running lock changed"
    mark = rec.mark()
    ctx.desk.type_keys("q")
    ctx.shot("locked")
    assert ctx.quit_from_tray(q) == 0, q.err()
    assert ctx.desk.keyboard_free(), "the keyboard is still held after the program quit"
    ctx.desk.type_keys("z")
    after = rec.wait_key("z", mark)
    leaked = rec.keys_down(after, but="z")
    assert not leaked, f"a key typed during the lock reached the client: {leaked}"


def own_lines(err):
    """The program's own standard-error lines: without the toolkit's log lines, the graphics
    library's notes and the update check, which cannot reach its feed from here."""
    toolkit = re.compile(r"^\(quellkey:\d+\): [\w-]+-(WARNING|CRITICAL|Message|DEBUG|INFO) \*\*|^libEGL warning")
    return [line for line in err.splitlines()
            if line.strip() and not toolkit.match(line) and not line.startswith("update check failed: ")]


GARBAGE_ISLAND = b'\xff\xfe{"width": 600, "scale": \x00'


def lock_and_unlock(ctx, q, width=480):
    """A lock from the panel, engaged and ended with Ctrl+Alt+U."""
    if ctx.panel_window(q) is None:
        ctx.left_click_icon(q)
    lock_from_panel(ctx, q)
    until("the arming island", lambda: ctx.islands_on_every_monitor(q, max(width - 100, 340), 80),
          alive=q.running)
    until("the locked island", lambda: ctx.islands_on_every_monitor(q, width, 96), timeout=30,
          alive=q.running)
    ctx.wait_locked(q)
    ctx.shot("locked")
    ctx.desk.chord("Control_L", "Alt_L", "u")
    until("the keyboard to come free", ctx.desk.keyboard_free, alive=q.running)


@case()
def bad_files_defaults_and_a_lock(ctx):
    # A garbage island.json and a folder where the marker file would be.
    home = ctx.home("garbage")
    os.makedirs(home.config_dir)
    with open(home.island_json, "wb") as f:
        f.write(GARBAGE_ISLAND)
    os.makedirs(home.marker)
    q = ctx.start(home)
    panel = ctx.wait_panel(q)  # the folder counts as the marker: no tour
    assert not ctx.windows(q, WELCOME_TITLE)
    until("the island section with its defaults",
          lambda: a11y.find(panel, "push button", "Customize 480 px · 24 px radius · Medium"), alive=q.running)
    lock_and_unlock(ctx, q)
    assert os.path.isdir(home.marker), "the marker's folder was replaced"
    with open(home.island_json, "rb") as f:
        assert f.read() == GARBAGE_ISLAND, "island.json was rewritten without a change"
    assert ctx.quit_from_tray(q) == 0

    # A config folder nobody may write to: no marker can be kept, so the tour shows, and
    # its end still opens the panel; a lock works.
    home = ctx.home("read-only")
    os.makedirs(home.config_dir)
    if os.geteuid() == 0:
        # Permissions do not stop root; the immutable flag does.
        subprocess.run(["chattr", "+i", home.config_dir], check=True)
        ctx.cleanups.append(lambda: subprocess.run(["chattr", "-i", home.config_dir], check=True))
    else:
        os.chmod(home.config_dir, 0o555)
        ctx.cleanups.append(lambda: os.chmod(home.config_dir, 0o755))
    try:
        open(os.path.join(home.config_dir, "probe"), "w").close()
        raise AssertionError("the config folder is still writable")
    except PermissionError:
        pass
    q = ctx.start(home)
    tour = ctx.frame(q, WELCOME_TITLE, containing="Get started")
    for button in ("Get started", "Continue", "Continue", "Open Quellkey"):
        ctx.press(tour, "push button", button, q)
    ctx.wait_panel(q)
    assert not os.path.lexists(home.marker)
    lock_and_unlock(ctx, q)
    assert ctx.quit_from_tray(q) == 0
    assert not own_lines(q.err()), f"the program complained:\n{q.err()}"


@case()
def lock_refused_while_another_client_holds_the_keyboard(ctx):
    home, q = start_welcomed(ctx)
    lock_from_panel(ctx, q)
    # While the lock arms, another application takes the keyboard, as an open menu does,
    # and keeps it.
    until("the arming island", lambda: ctx.islands_on_every_monitor(q, *ARMING), alive=q.running)
    other = xdesk.Desk()
    ctx.cleanups.append(other.close)
    assert other.root.grab_keyboard(False, X.GrabModeAsync, X.GrabModeAsync, X.CurrentTime) == X.GrabSuccess
    other.d.sync()

    # The lock cannot take the keyboard: the panel comes back by itself and says why, in
    # words a screen reader gets, and no island stays behind.
    panel = ctx.wait_panel(q, timeout=30)
    refusal = "Couldn't lock the keyboard: another application is holding the keyboard"
    until("the refusal in the panel", lambda: refusal in a11y.all_text(panel), alive=q.running,
          seen=lambda: a11y.all_text(panel)[:300])
    alert = a11y.find(panel, "notification")
    assert alert is not None and refusal in a11y.all_text(alert), "the refusal is not announced as an alert"
    assert a11y.find(panel, "push button", "Unlocked") is not None, "the status does not read Unlocked"
    until("the arming island to close", lambda: not ctx.islands(q), alive=q.running)
    ctx.shot("refused")

    # Once the other application lets go, a lock from the same panel works, and the
    # refusal is gone.
    other.d.ungrab_keyboard(X.CurrentTime)
    other.d.sync()
    lock_and_unlock(ctx, q)
    if ctx.panel_window(q) is None:
        ctx.left_click_icon(q)
    panel = ctx.wait_panel(q)
    assert refusal not in a11y.all_text(panel), "the refusal outlived the next lock"
    assert ctx.quit_from_tray(q) == 0


def open_island_card(ctx, q, panel):
    toggle = until("the island card", lambda: a11y.find(panel, "push button", name_starts="Customize"),
                   alive=q.running)
    ctx.press(panel, "push button", a11y.name(toggle), q)
    return until("the width slider", lambda: a11y.find(panel, "slider", "Width"), alive=q.running)


@case()
def island_width_slider_preview_and_restart(ctx):
    home, q = start_welcomed(ctx)
    panel = ctx.wait_panel(q)
    slider = open_island_card(ctx, q, panel)
    assert a11y.value(slider) == 480
    x, y, w, h = ctx.steady_extents(slider, "the width slider", q)
    # Pressed on the track and dragged toward its right end, held there while the preview
    # shows the wider island.
    ctx.desk.move(x + w * 0.3, y + h // 2)
    ctx.desk.button_down()
    try:
        for step in range(1, 11):
            ctx.desk.move(x + w * (0.3 + 0.045 * step), y + h // 2)

        def wider():
            found = ctx.islands(q)
            return found if len(found) == 1 and found[0].width > 520 and found[0].height == 96 else None
        island = until("a wider preview island while the slider is held", wider, alive=q.running,
                       seen=lambda: ctx.islands(q))[0]
        ctx.wait_painted(island, "the preview island", q, share=0.6)
        ctx.shot("preview")
    finally:
        ctx.desk.button_up()

    # Let go: the card's summary takes the value the slider rests at, and the preview has it.
    def rested():
        v = int(a11y.value(slider))
        return v if a11y.find(panel, "push button", name_starts=f"Customize {v} px ·") else None
    width = until("the card's summary to show the slider's value", rested, alive=q.running,
                  seen=lambda: a11y.name(a11y.find(panel, "push button", name_starts="Customize")))
    assert 520 < width <= 640 and width % 10 == 0, width
    until(f"the preview island {width} px wide", lambda: ctx.islands_on_every_monitor(q, width, 96),
          alive=q.running, seen=lambda: ctx.islands(q))

    def saved():
        try:
            with open(home.island_json) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None
    stored = until("island.json with the new width", lambda: (s := saved()) and s.get("width") == width and s)
    assert stored == {"width": float(width), "radius": None, "scale": None, "layer": None}, stored
    until("the preview to end", lambda: not ctx.islands(q), alive=q.running)
    # Quit from the panel's own link this time.
    ctx.press(panel, "push button", "Quit", q)
    assert q.wait_exit(20) == 0, q.err()

    # After a restart the panel shows the width and the preview has it.
    q = ctx.start(home)
    panel = ctx.wait_panel(q)
    slider = open_island_card(ctx, q, panel)
    assert a11y.value(slider) == width, f"the slider shows {a11y.value(slider)} after a restart"
    ctx.press(panel, "push button", "Preview", q)
    until(f"the preview island {width} px wide", lambda: ctx.islands_on_every_monitor(q, width, 96),
          alive=q.running)
    ctx.shot("preview-after-restart")

    # "Reset" gives the defaults back, to the card and to the file.
    ctx.press(panel, "push button", "Reset", q)
    until("the card's summary to show the defaults",
          lambda: a11y.find(panel, "push button", "Customize 480 px · 24 px radius · Medium"), alive=q.running)
    until("island.json with nothing set",
          lambda: saved() == {"width": None, "radius": None, "scale": None, "layer": None}, alive=q.running,
          seen=saved)
    assert ctx.quit_from_tray(q) == 0
