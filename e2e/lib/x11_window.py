#!/usr/bin/env python3
"""Looks at or closes the app's main X11 window the way a window manager would.

Usage: x11_window.py state <title>   prints IsViewable / IsUnMapped
       x11_window.py close <title>   sends WM_DELETE_WINDOW (the close button)
       x11_window.py type <title> <text>...   focuses the window and types each text as keys (XTEST); a text
                                              "<ctrl-l>" or "<return>" presses that key instead
       x11_window.py click <title> <x> <y>    clicks at x, y inside the window (XTEST)
GTK also names its hidden client-leader window after the application, so the main window is the largest
window carrying the title.
"""
import sys

import time

from Xlib import X, XK, display, protocol
from Xlib.ext import xtest

STATES = {X.IsUnmapped: "IsUnMapped", X.IsUnviewable: "IsUnviewable", X.IsViewable: "IsViewable"}


def candidates(window, title, out):
    try:
        if window.get_wm_name() == title:
            geometry = window.get_geometry()
            out.append((geometry.width * geometry.height, window))
    except Exception:
        pass
    for child in window.query_tree().children:
        candidates(child, title, out)
    return out


def press(d, keycode, shift=False, ctrl=False):
    mods = [d.keysym_to_keycode(XK.string_to_keysym(n)) for n, on in (("Shift_L", shift), ("Control_L", ctrl)) if on]
    for m in mods:
        xtest.fake_input(d, X.KeyPress, m)
    xtest.fake_input(d, X.KeyPress, keycode)
    xtest.fake_input(d, X.KeyRelease, keycode)
    for m in reversed(mods):
        xtest.fake_input(d, X.KeyRelease, m)
    d.sync()
    time.sleep(0.02)


def type_into(d, window, texts):
    # Without a window manager nothing gives the dialog focus: point at it and hand it the focus.
    geometry = window.get_geometry()
    origin = window.translate_coords(d.screen().root, 0, 0)
    xtest.fake_input(d, X.MotionNotify, x=-origin.x + geometry.width // 2, y=-origin.y + geometry.height // 2)
    window.set_input_focus(X.RevertToParent, X.CurrentTime)
    d.sync()
    time.sleep(0.3)
    for text in texts:
        if text == "<ctrl-l>":
            press(d, d.keysym_to_keycode(XK.string_to_keysym("l")), ctrl=True)
            continue
        if text == "<return>":
            press(d, d.keysym_to_keycode(XK.string_to_keysym("Return")))
            continue
        for ch in text:
            name = {"/": "slash", "-": "minus", "_": "underscore", ".": "period", " ": "space"}.get(ch, ch)
            keysym = XK.string_to_keysym(name)
            keycode = d.keysym_to_keycode(keysym)
            if not keycode:
                print(f"no key for {ch!r}", file=sys.stderr)
                return 1
            press(d, keycode, shift=d.keycode_to_keysym(keycode, 0) != keysym)
    return 0


def main():
    command, title = sys.argv[1], sys.argv[2]
    d = display.Display()
    found = candidates(d.screen().root, title, [])
    if not found:
        print("missing")
        return 1
    window = max(found, key=lambda pair: pair[0])[1]
    if command == "type":
        return type_into(d, window, sys.argv[3:])
    if command == "click":
        origin = window.translate_coords(d.screen().root, 0, 0)
        xtest.fake_input(d, X.MotionNotify, x=-origin.x + int(sys.argv[3]), y=-origin.y + int(sys.argv[4]))
        d.sync()
        time.sleep(0.1)
        xtest.fake_input(d, X.ButtonPress, 1)
        xtest.fake_input(d, X.ButtonRelease, 1)
        d.sync()
        return 0
    if command == "state":
        print(STATES.get(window.get_attributes().map_state, "unknown"))
        return 0
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    wm_delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(
        window=window, client_type=wm_protocols, data=(32, [wm_delete, X.CurrentTime, 0, 0, 0])
    )
    window.send_event(event, event_mask=X.NoEventMask)
    d.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
