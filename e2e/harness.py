"""One case's world: its desktop (display, monitors, tray), fresh per-user folders, the
program started as a user starts it, the recording client, and the few moves a person
makes with Quellkey: find its windows, click its tray icon and menu, press page buttons."""

import json
import os
import subprocess
import sys
import time

import a11y
import xdesk
from program import Home, Quellkey, descendants, running_pid, until

HERE = os.path.dirname(os.path.abspath(__file__))

PANEL_TITLE = "Quellkey"
ISLAND_TITLE = "Quellkey"
WELCOME_TITLE = "Welcome to Quellkey"
OVERLAY_TITLE = "Quellkey: keyboard locked"
PANEL_WIDTH = 380


class Recorder:
    """The second X client: a plain window that logs the key and button events it gets."""

    def __init__(self, ctx, x, y, width, height):
        self.ctx = ctx
        self.path = os.path.join(ctx.scratch, f"recorder-{time.monotonic_ns()}.jsonl")
        open(self.path, "w").close()
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "recorder.py"), self.path,
                                      str(x), str(y), str(width), str(height)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.path + ".err", "w"))
        ctx.cleanups.append(self.stop)
        self.window = until("the recording window", lambda: self._window(), alive=lambda: self.proc.poll() is None)

    def _window(self):
        for w in self.ctx.desk.windows():
            if w.name == "Recorder" and w.wm_class == "recorder":
                return w
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def events(self):
        with open(self.path) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def mark(self):
        """Where the log stands now; `since` reads what came after."""
        return len(self.events())

    def since(self, mark):
        return self.events()[mark:]

    def keys_down(self, events, but=None):
        """The key presses among `events`, but those of the key that gives `but`."""
        skip = self.ctx.desk.keycode(but) if but else None
        return [e for e in events if e["type"] == "key-down" and e["keycode"] != skip]

    def click(self):
        """A click in the middle of the window, which also gives it the keyboard focus."""
        x, y = self.window.centre
        self.ctx.desk.click(x, y)

    def focus(self):
        """Clicks the window until it holds the keyboard focus and has seen that click."""
        mark = self.mark()
        self.click()
        until("the recording window to get the click",
              lambda: any(e["type"] == "button-down" for e in self.since(mark)))

    def wait_key(self, keysym_name, mark, timeout=15):
        """Waits until a press of the key that gives `keysym_name` arrived after `mark`;
        returns every event that came after `mark` up to and including it. Keys are told
        apart by their keycodes, whatever the keyboard layout makes of them."""
        code = self.ctx.desk.keycode(keysym_name)

        def arrived():
            evs = self.since(mark)
            for i, e in enumerate(evs):
                if e["type"] == "key-down" and e["keycode"] == code:
                    return evs[:i + 1]
            return None
        return until(f"the key {keysym_name} to reach the recording window", arrived, timeout=timeout)


class Ctx:
    def __init__(self, name, out_dir, scratch, binary):
        self.name = name
        self.out = out_dir
        self.scratch = scratch
        self.binary = binary
        self.desk = xdesk.Desk()
        self.cleanups = []
        self.programs = []
        self.shots = 0

    # ---- the program ---------------------------------------------------------------

    def home(self, name="home"):
        return Home(os.path.join(self.scratch, name))

    def start(self, home, *args):
        q = Quellkey(self.binary, home, os.environ, args, log_name=f"stderr-{len(self.programs)}")
        self.programs.append(q)
        return q

    def start_command(self, home, argv):
        """Starts the program with a whole command line, as a desktop's launcher would."""
        q = Quellkey(argv[0], home, os.environ, argv[1:], log_name=f"stderr-{len(self.programs)}")
        self.programs.append(q)
        return q

    def finish(self):
        for q in self.programs:
            q.stop()
        for c in reversed(self.cleanups):
            try:
                c()
            except Exception as e:  # a failed cleanup must not hide the case's own result
                print(f"cleanup: {e}", file=sys.stderr)
        self.desk.close()

    def shot(self, label):
        self.shots += 1
        path = os.path.join(self.out, f"{self.name}-{self.shots:02d}-{label}.png")
        xdesk.screenshot(path)
        return path

    def recorder(self, x=40, y=150, width=420, height=300):
        return Recorder(self, x, y, width, height)

    # ---- what is on the screen ------------------------------------------------------

    def windows(self, q, title=None):
        """The program's viewable windows (its tray icon aside), titled `title` when given."""
        return [w for w in self.desk.windows_of(q.pid, title) if w.wm_class != "app.quellkey.desktop"]

    def tray_icon(self, q):
        """The program's icon, once embedded in the tray and laid out."""
        def placed():
            icon = self.desk.tray_icon()
            return icon if icon and icon.pid == q.pid and icon.width > 1 else None
        until("the tray icon", placed, alive=q.running)
        # The tray lays itself out again after an icon has come in: take the place the
        # icon keeps from one look to the next.
        seen = [None]

        def settled():
            icon = placed()
            place = (icon.x, icon.y, icon.width, icon.height) if icon else None
            same = place is not None and place == seen[0]
            seen[0] = place
            return icon if same else None
        return until("the tray icon to settle", settled, interval=0.3, alive=q.running)

    def app(self, q):
        return until("the program on the accessibility bus", lambda: a11y.application(q.pid), alive=q.running)

    def frame(self, q, title, containing=None, timeout=20):
        """The program's showing window titled `title` (holding an object named `containing`
        when given) as the accessibility bus sees it."""
        def look():
            for f in a11y.frames(a11y.application(q.pid), title):
                if containing is None or a11y.find(f, name_is=containing) is not None:
                    return f
            return None
        return until(f"the window {title!r}" + (f" with {containing!r}" if containing else ""), look,
                     timeout=timeout, alive=q.running)

    def panel_frame(self, q, timeout=20):
        return self.frame(q, PANEL_TITLE, containing="Unlock after", timeout=timeout)

    def panel_window(self, q):
        """The panel as the window manager sees it: the program's window of the panel's
        width titled like the panel (the islands share its title but not its width)."""
        for w in self.windows(q, PANEL_TITLE):
            if w.width == PANEL_WIDTH and w.y > 20:
                return w
        return None

    def wait_panel(self, q, timeout=20):
        until("the panel", lambda: self.panel_window(q), timeout=timeout, alive=q.running)
        frame = self.panel_frame(q, timeout=timeout)
        # The panel is sized to its page and placed again after it has shown: look where
        # it is at each look, not where it first stood.
        self.wait_painted(lambda: self.panel_window(q), "the panel", q)
        return frame

    def wait_drawn(self, acc, what, q=None):
        """Waits until the control's area on the screen shows more than a blank fill."""
        until(f"{what} to be drawn", lambda: len(self.desk.colours(a11y.extents(acc))) > 2,
              alive=q.running if q else None)

    def wait_painted(self, window, what, q=None, share=0.9):
        """Waits until the window's middle shows its page rather than the bare desktop.
        `window` is a window, or a function giving the window where it stands now (None
        while it is not there) for one that may still move or change its size."""
        def painted():
            w = window() if callable(window) else window
            return w is not None and self.desk.painted_share((w.x, w.y, w.width, w.height)) >= share
        until(f"{what} to show on the screen", painted, alive=q.running if q else None)

    # ---- what a person does ---------------------------------------------------------

    def press(self, root, role, name, q=None, timeout=20):
        """Clicks the control of `role` and `name` under `root` at its place on the screen,
        once it is there and showing."""
        # Where it stands once it has stopped moving: a window that grows or moves, or a
        # page that animates, would put something else under a click at an older place.
        last = [None]

        def look():
            for a in a11y.find_all(root, role, name):
                if a11y.showing(a):
                    try:
                        place = a11y.extents(a)
                        a11y.centre(a)
                    except a11y.Gone:
                        continue
                    settled = place == last[0]
                    last[0] = place
                    return place if settled else None
            return None
        x, y, w, h = until(f"the {role} {name!r} in a steady place", look, timeout=timeout, interval=0.15,
                           alive=q.running if q else None)
        self.desk.click(x + w // 2, y + h // 2)

    def steady_extents(self, acc, what, q=None):
        """The control's place on the screen once it has stopped moving."""
        last = [None]

        def look():
            place = a11y.extents(acc)
            settled = place == last[0]
            last[0] = place
            return place if settled else None
        return until(f"{what} in a steady place", look, interval=0.15, alive=q.running if q else None)

    def menu(self, q, entry):
        """Right-clicks the tray icon and clicks `entry` in its menu."""
        icon = self.tray_icon(q)
        self.desk.click(*icon.centre, button=3)

        def item():
            app = a11y.application(q.pid)
            if app is None:
                return None
            for m in a11y.children(app):
                try:
                    if m.getRoleName() != "popup menu" or not a11y.showing(m):
                        continue
                except Exception:
                    continue
                found = a11y.find(m, "menu item", entry)
                if found is not None:
                    try:
                        return a11y.centre(found)
                    except a11y.Gone:
                        return None
            return None
        x, y = until(f"the tray menu with {entry!r}", item, timeout=10, alive=q.running)
        self.desk.move(x, y)
        self.desk.click(x, y)
        until("the tray menu to close", lambda: not self._menu_open(q), timeout=10)

    def _menu_open(self, q):
        return any(w.role == "tray-menu" for w in self.desk.windows_of(q.pid))

    def left_click_icon(self, q):
        icon = self.tray_icon(q)
        self.desk.click(*icon.centre)

    def quit_from_tray(self, q):
        """Quits with the tray menu; the exit code, once the program and its helper
        processes (the web views') have ended."""
        helpers = descendants(q.pid)
        self.menu(q, "Quit Quellkey")
        code = q.wait_exit(20)
        assert code is not None, "the program did not end after Quit Quellkey"
        until("the program's helper processes to end", lambda: not any(running_pid(p) for p in helpers),
              seen=lambda: [p for p in helpers if running_pid(p)])
        return code

    # ---- islands and the lock ---------------------------------------------------------

    def islands(self, q):
        """The program's island windows: titled like the panel, at the top of a monitor."""
        out = []
        for w in self.windows(q, ISLAND_TITLE):
            for m in self.desk.monitors():
                if w.y == m.y + 8 and m.x <= w.x < m.x + m.width:
                    out.append(w)
        return out

    def islands_on_every_monitor(self, q, width, height):
        """The islands when each monitor has one of `width` x `height`, centred at its top."""
        monitors = self.desk.monitors()
        islands = self.islands(q)
        if len(islands) != len(monitors):
            return None
        for m in monitors:
            want = (m.x + (m.width - width) // 2, m.y + 8, width, height)
            if not any(abs(w.x - want[0]) <= 1 and (w.y, w.width, w.height) == want[1:] for w in islands):
                return None
        return islands

    def island_frames(self, q):
        return [f for f in a11y.frames(a11y.application(q.pid), ISLAND_TITLE)
                if a11y.find(f, name_is="Unlock after") is None]

    def wait_locked(self, q, timeout=30):
        """Waits until the keyboard is held by the lock: another client cannot take it."""
        until("the keyboard to be locked", lambda: not self.desk.keyboard_free(), timeout=timeout,
              alive=q.running)


def fail_with(msg, q=None):
    if q is not None:
        msg += "\nthe program's standard error:\n" + q.err()
    raise AssertionError(msg)
