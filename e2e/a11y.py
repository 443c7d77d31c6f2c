"""The program's windows and pages as assistive technology sees them (AT-SPI on the
desktop's own accessibility bus): frames by title, controls by role and name with their
place on the screen, and the text a person reads."""

import pyatspi
from gi.repository import GLib

DESKTOP = pyatspi.DESKTOP_COORDS


class Gone(Exception):
    """The object went away while we looked (a window closed, a page rebuilt)."""


def _call(f, *args):
    try:
        return f(*args)
    except (GLib.Error, RuntimeError, LookupError, NotImplementedError) as e:
        raise Gone(str(e)) from e


def application(pid):
    """The accessible application of process `pid`, or None while it has not registered."""
    try:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop[i]
            if app is not None and app.get_process_id() == pid:
                return app
    except (GLib.Error, RuntimeError):
        return None
    return None


def children(acc):
    try:
        return [c for c in (acc[i] for i in range(acc.childCount)) if c is not None]
    except (GLib.Error, RuntimeError, IndexError):
        return []


def role(acc):
    return _call(acc.getRoleName)


def name(acc):
    return _call(lambda: acc.name) or ""


def showing(acc):
    try:
        return acc.getState().contains(pyatspi.STATE_SHOWING)
    except (GLib.Error, RuntimeError):
        return False


def checked(acc):
    st = _call(acc.getState)
    return st.contains(pyatspi.STATE_CHECKED) or st.contains(pyatspi.STATE_PRESSED)


def frames(app, title=None):
    """The application's showing windows, titled `title` when given."""
    out = []
    for f in children(app) if app is not None else []:
        try:
            if f.getRoleName() == "frame" and (title is None or f.name == title) and showing(f):
                out.append(f)
        except (GLib.Error, RuntimeError):
            continue
    return out


def walk(acc, depth=0, limit=60):
    """Every object under `acc`, depth first, `acc` included."""
    yield acc
    if depth >= limit:
        return
    for c in children(acc):
        yield from walk(c, depth + 1, limit)


def find_all(root, role_name=None, name_is=None, name_starts=None):
    out = []
    for a in walk(root):
        try:
            if role_name is not None and a.getRoleName() != role_name:
                continue
            n = a.name or ""
            if name_is is not None and n != name_is:
                continue
            if name_starts is not None and not n.startswith(name_starts):
                continue
            out.append(a)
        except (GLib.Error, RuntimeError):
            continue
    return out


def find(root, role_name=None, name_is=None, name_starts=None):
    found = find_all(root, role_name, name_is, name_starts)
    return found[0] if found else None


def text_of(acc):
    try:
        t = acc.queryText()
        return t.getText(0, -1)
    except (NotImplementedError, GLib.Error, RuntimeError, AttributeError):
        return ""


def all_text(root):
    """What a person reads in a window: every object's name and text, in tree order."""
    parts = []
    for a in walk(root):
        try:
            n = a.name or ""
        except (GLib.Error, RuntimeError):
            continue
        t = text_of(a).replace("\ufffc", "")
        for s in (n, t):
            s = s.strip()
            if s and s not in parts:
                parts.append(s)
    return "\n".join(parts)


def extents(acc):
    """(x, y, width, height) on the screen."""
    b = _call(lambda: acc.queryComponent().getExtents(DESKTOP))
    return b.x, b.y, b.width, b.height


def centre(acc):
    x, y, w, h = extents(acc)
    if w <= 0 or h <= 0:
        raise Gone("the object has no area on the screen")
    return x + w // 2, y + h // 2


def value(acc):
    return _call(lambda: acc.queryValue().currentValue)
