"""A second X client: an ordinary window, titled "Recorder", that writes every key and
button event it receives to a file, one JSON line each, as it gets it.

    recorder.py OUT_FILE X Y WIDTH HEIGHT
"""

import json
import sys

from Xlib import X, Xutil, display as xdisplay


def main():
    out_path, x, y, width, height = sys.argv[1], *map(int, sys.argv[2:6])
    d = xdisplay.Display()
    screen = d.screen()
    w = screen.root.create_window(
        x, y, width, height, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
        background_pixel=0xE8E4DC,
        event_mask=X.KeyPressMask | X.KeyReleaseMask | X.ButtonPressMask | X.ButtonReleaseMask
        | X.FocusChangeMask | X.StructureNotifyMask)
    w.set_wm_name("Recorder")
    w.set_wm_class("recorder", "QkRecorder")
    w.set_wm_hints(flags=Xutil.InputHint, input=1)
    # Placed where asked: the window manager honours a program-given position.
    w.set_wm_normal_hints(flags=Xutil.PPosition | Xutil.USPosition | Xutil.PSize, x=x, y=y,
                          width=width, height=height)
    w.map()
    d.sync()
    with open(out_path, "a", buffering=1) as out:
        out.write(json.dumps({"type": "ready"}) + "\n")
        while True:
            e = d.next_event()
            rec = None
            if e.type in (X.KeyPress, X.KeyRelease):
                rec = {"type": "key-down" if e.type == X.KeyPress else "key-up", "keycode": e.detail,
                       "keysym": d.keycode_to_keysym(e.detail, 0)}
            elif e.type in (X.ButtonPress, X.ButtonRelease):
                rec = {"type": "button-down" if e.type == X.ButtonPress else "button-up",
                       "button": e.detail, "x": e.event_x, "y": e.event_y}
            elif e.type == X.FocusIn:
                rec = {"type": "focus-in"}
            elif e.type == X.FocusOut:
                rec = {"type": "focus-out"}
            if rec:
                out.write(json.dumps(rec) + "\n")


if __name__ == "__main__":
    main()
