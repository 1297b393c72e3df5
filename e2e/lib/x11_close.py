#!/usr/bin/env python3
"""Asks an X11 window to close the way a window manager's close button does (WM_DELETE_WINDOW).

Usage: x11_close.py <window title>
"""
import sys

from Xlib import X, display, protocol


def find(window, title):
    try:
        name = window.get_wm_name()
    except Exception:
        name = None
    if name == title and window.get_wm_protocols():
        return window
    for child in window.query_tree().children:
        found = find(child, title)
        if found:
            return found
    return None


def main():
    d = display.Display()
    target = find(d.screen().root, sys.argv[1])
    if target is None:
        print(f"no window titled {sys.argv[1]!r}", file=sys.stderr)
        return 1
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    wm_delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(
        window=target, client_type=wm_protocols, data=(32, [wm_delete, X.CurrentTime, 0, 0, 0])
    )
    target.send_event(event, event_mask=X.NoEventMask)
    d.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
