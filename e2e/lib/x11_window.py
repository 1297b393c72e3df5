#!/usr/bin/env python3
"""Looks at or closes the app's main X11 window the way a window manager would.

Usage: x11_window.py state <title>   prints IsViewable / IsUnMapped
       x11_window.py close <title>   sends WM_DELETE_WINDOW (the close button)
GTK also names its hidden client-leader window after the application, so the main window is the largest
window carrying the title.
"""
import sys

from Xlib import X, display, protocol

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


def main():
    command, title = sys.argv[1], sys.argv[2]
    d = display.Display()
    found = candidates(d.screen().root, title, [])
    if not found:
        print("missing")
        return 1
    window = max(found, key=lambda pair: pair[0])[1]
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
