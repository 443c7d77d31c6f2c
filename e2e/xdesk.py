"""What a person at the screen sees and does: the windows on the X display, the monitors,
the pointer and the keyboard (real X events through the XTEST extension), and pictures of
the screen. Everything goes through one X connection of the test's own."""

import os
import subprocess
import time

from Xlib import X, XK, display as xdisplay, error as xerror
from Xlib.ext import randr, xtest


class Window:
    """One window as the window manager and a person see it."""

    def __init__(self, wid, name, wm_class, pid, role, x, y, width, height, override_redirect):
        self.id = wid
        self.name = name
        self.wm_class = wm_class
        self.pid = pid
        self.role = role
        self.x, self.y, self.width, self.height = x, y, width, height
        self.override_redirect = override_redirect

    @property
    def centre(self):
        return self.x + self.width // 2, self.y + self.height // 2

    def __repr__(self):
        return f"<{self.name!r} {self.width}x{self.height}+{self.x}+{self.y}>"


class Monitor:
    def __init__(self, x, y, width, height, primary):
        self.x, self.y, self.width, self.height, self.primary = x, y, width, height, primary

    def __repr__(self):
        return f"<monitor {self.width}x{self.height}+{self.x}+{self.y}{' primary' if self.primary else ''}>"


class Desk:
    def __init__(self, name=None):
        self.name = name or os.environ["DISPLAY"]
        self.d = xdisplay.Display(self.name)
        self.root = self.d.screen().root
        self.atom = self.d.intern_atom
        self._utf8 = self.atom("UTF8_STRING")

    def close(self):
        self.d.close()

    # ---- what is on the screen ------------------------------------------------------

    def monitors(self):
        """The monitors as RandR lists them, left to right."""
        found = []
        for m in randr.get_monitors(self.root, is_active=True).monitors:
            found.append(Monitor(m.x, m.y, m.width_in_pixels, m.height_in_pixels, bool(m.primary)))
        return sorted(found, key=lambda m: (m.x, m.y))

    def primary(self):
        """The primary monitor; the first one when none is marked, as GDK takes it."""
        monitors = self.monitors()
        return next((m for m in monitors if m.primary), monitors[0])

    def _text(self, w, name):
        try:
            p = w.get_full_property(self.atom(name), X.AnyPropertyType)
        except xerror.XError:
            return None
        if p is None:
            return None
        v = p.value
        return v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)

    def _card(self, w, name):
        try:
            p = w.get_full_property(self.atom(name), X.AnyPropertyType)
        except xerror.XError:
            return None
        return list(p.value) if p is not None else None

    def windows(self):
        """Every viewable window with a class, anywhere in the tree (the window manager
        reparents clients into frames), with its area in root coordinates."""
        out = []

        def walk(w):
            try:
                children = w.query_tree().children
            except xerror.XError:
                return
            for c in children:
                try:
                    attrs = c.get_attributes()
                    if attrs.map_state != X.IsViewable:
                        continue
                    cls = c.get_wm_class()
                    if cls:
                        g = c.get_geometry()
                        t = c.translate_coords(self.root, 0, 0)
                        name = self._text(c, "_NET_WM_NAME") or self._text(c, "WM_NAME") or ""
                        pid = self._card(c, "_NET_WM_PID")
                        out.append(Window(c.id, name, cls[0], pid[0] if pid else None,
                                          self._text(c, "WM_WINDOW_ROLE") or "",
                                          -t.x, -t.y, g.width, g.height, bool(attrs.override_redirect)))
                except xerror.XError:
                    continue  # went away while we looked
                walk(c)

        walk(self.root)
        return out

    def windows_of(self, pid, name=None):
        """The viewable windows of process `pid` (by _NET_WM_PID), titled `name` when given."""
        return [w for w in self.windows() if w.pid == pid and (name is None or w.name == name)]

    def net_wm_state(self, wid):
        w = self.d.create_resource_object("window", wid)
        atoms = self._card(w, "_NET_WM_STATE") or []
        return [self.d.get_atom_name(a) for a in atoms]

    def frame_extents(self, wid):
        w = self.d.create_resource_object("window", wid)
        return self._card(w, "_NET_FRAME_EXTENTS")

    def tray_icon(self):
        """The program's icon in the tray: its window inside trayer's, with its size."""
        for w in self.windows():
            if w.wm_class == "app.quellkey.desktop" and w.width > 1 and w.height > 1:
                return w
        return None

    def work_area(self):
        v = self._card(self.root, "_NET_WORKAREA")
        return tuple(v[:4]) if v else None

    def on_screen(self, area):
        """The part of an area (x, y, w, h) that lies on the screen, or None: a window that
        is being moved or resized can stand partly outside it for a moment, and the server
        refuses to read pixels there."""
        x, y, w, h = (int(v) for v in area)
        g = self.root.get_geometry()
        left, top = max(x, 0), max(y, 0)
        right, bottom = min(x + w, g.width), min(y + h, g.height)
        if right <= left or bottom <= top:
            return None
        return left, top, right - left, bottom - top

    def pixels(self, x, y, width, height):
        """The screen's pixels in the area as shown (after compositing): rows of (r, g, b).
        The area must lie on the screen (see on_screen)."""
        img = self.root.get_image(int(x), int(y), int(width), int(height), X.ZPixmap, 0xFFFFFFFF)
        data = img.data
        return [[(data[(r * width + c) * 4 + 2], data[(r * width + c) * 4 + 1], data[(r * width + c) * 4])
                 for c in range(width)] for r in range(height)]

    def desktop_colour(self):
        """The colour of the bare desktop: the bottom left corner's, where no case puts a window."""
        return self.pixels(0, self.root.get_geometry().height - 1, 1, 1)[0][0]

    def painted_share(self, area, background=None):
        """Which share of the middle half of `area` (x, y, w, h) shows something other than
        the bare desktop, seen on a grid of points."""
        visible = self.on_screen(area)
        if visible is None:
            return 0.0
        x, y, w, h = visible
        background = background or self.desktop_colour()
        x0, y0, w0, h0 = x + w // 4, y + h // 4, max(1, w // 2), max(1, h // 2)
        rows = self.pixels(x0, y0, w0, h0)
        points = [rows[r][c] for r in range(0, h0, max(1, h0 // 8)) for c in range(0, w0, max(1, w0 // 8))]
        return sum(1 for p in points if p != background) / len(points)

    def colours(self, area):
        """The distinct colours in an area (x, y, w, h), seen on a grid of points: one for a
        blank area, more once something is drawn in it."""
        visible = self.on_screen(area)
        if visible is None:
            return set()
        x, y, w, h = visible
        rows = self.pixels(x, y, w, h)
        return {rows[r][c] for r in range(0, h, max(1, h // 12)) for c in range(0, w, max(1, w // 24))}

    # ---- what a person does ---------------------------------------------------------

    def pointer(self):
        p = self.root.query_pointer()
        return p.root_x, p.root_y

    def move(self, x, y):
        """Moves the pointer and waits until the server has it there."""
        x, y = int(x), int(y)
        deadline = time.monotonic() + 5
        while True:
            xtest.fake_input(self.d, X.MotionNotify, x=x, y=y)
            self.d.sync()
            if self.pointer() == (x, y):
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"the pointer cannot reach ({x}, {y}); it stays at {self.pointer()}")
            time.sleep(0.02)

    def button_down(self, button=1):
        xtest.fake_input(self.d, X.ButtonPress, button)
        self.d.sync()

    def button_up(self, button=1):
        xtest.fake_input(self.d, X.ButtonRelease, button)
        self.d.sync()

    def click(self, x, y, button=1):
        self.move(x, y)
        time.sleep(0.05)  # enter and motion reach the window before the press, as with a hand
        self.button_down(button)
        self.button_up(button)

    def keycode(self, keysym_name):
        code = self.d.keysym_to_keycode(XK.string_to_keysym(keysym_name))
        if not code:
            raise AssertionError(f"no key gives {keysym_name}")
        return code

    def key_down(self, code):
        xtest.fake_input(self.d, X.KeyPress, code)
        self.d.sync()

    def key_up(self, code):
        xtest.fake_input(self.d, X.KeyRelease, code)
        self.d.sync()

    def type_keys(self, *names):
        """Presses and releases each key in turn (keysym names: "q", "space", "Return")."""
        for n in names:
            code = self.keycode(n)
            self.key_down(code)
            self.key_up(code)
            time.sleep(0.03)

    def chord(self, *names):
        """Holds the keys down in order, then lets them go in reverse (Ctrl+Alt+U)."""
        codes = [self.keycode(n) for n in names]
        for c in codes:
            self.key_down(c)
            time.sleep(0.03)
        for c in reversed(codes):
            self.key_up(c)
            time.sleep(0.03)

    def keyboard_free(self):
        """Whether another client could take the keyboard now; gives it back at once."""
        r = self.root.grab_keyboard(False, X.GrabModeAsync, X.GrabModeAsync, X.CurrentTime)
        if r == X.GrabSuccess:
            self.d.ungrab_keyboard(X.CurrentTime)
            self.d.sync()
            return True
        return False

    def request_close(self, wid):
        """Asks a window to close as a title bar's close button does."""
        w = self.d.create_resource_object("window", wid)
        from Xlib.protocol import event
        ev = event.ClientMessage(window=w, client_type=self.atom("WM_PROTOCOLS"),
                                 data=(32, [self.atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        w.send_event(ev)
        self.d.sync()


def screenshot(path, display=None):
    """The whole screen as shown (after compositing), as a PNG."""
    env = dict(os.environ)
    if display:
        env["DISPLAY"] = display
    subprocess.run(["import", "-window", "root", str(path)], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
