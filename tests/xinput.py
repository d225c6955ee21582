#!/usr/bin/python3
"""Clicks into a top-level window with XSendEvent only: a press and a release
of one button at a point of the window, so that nothing changes in the
server's own pointer state (unlike XTEST, a lost release cannot leave a
button held for every client).

usage: xinput.py [--pid PID] [--name TITLE] [--display :N] [--button B] [--shift] click X Y
       xinput.py [--pid PID] [--name TITLE] [--display :N] raise
       xinput.py [--pid PID] [--name TITLE] [--display :N] ontop

click: X and Y are in the window's own coordinates; with --shift, as with
       the Shift key held (in the events' state only).
raise: puts the window above its siblings, then as ontop.
ontop: exits 0 when no other viewable top-level window lies above the
       window and overlaps it (on a shared display another program's window
       may cover it), 3 otherwise.

The windows are chosen as in xwindow.py: viewable top-level windows with that
_NET_WM_PID and whose title is exactly TITLE. Exits 0 when done, 1 when no
such window exists."""

import argparse
import sys

from Xlib import X, display as xdisplay, protocol

from xwindow import matches

BUTTON_MASKS = {1: X.Button1Mask, 2: X.Button2Mask, 3: X.Button3Mask}


def click(dpy, window, x, y, button, held=0):
    root = dpy.screen().root
    origin = window.translate_coords(root, 0, 0)
    root_x, root_y = x - origin.x, y - origin.y
    # The release carries the button in its state, as the server would send it.
    for kind, state in ((protocol.event.ButtonPress, held),
                        (protocol.event.ButtonRelease, held | BUTTON_MASKS.get(button, 0))):
        window.send_event(kind(
            time=X.CurrentTime, root=root, window=window, same_screen=1, child=X.NONE,
            root_x=root_x, root_y=root_y, event_x=x, event_y=y, state=state, detail=button),
            event_mask=X.ButtonPressMask | X.ButtonReleaseMask)
        dpy.sync()


def geometry(window):
    g = window.get_geometry()
    return g.x, g.y, g.x + g.width, g.y + g.height


def on_top(dpy, window):
    # query_tree lists the root's children from the bottom of the stack up.
    children = dpy.screen().root.query_tree().children
    ids = [w.id for w in children]
    if window.id not in ids:
        return False
    left, top, right, bottom = geometry(window)
    for other in children[ids.index(window.id) + 1:]:
        try:
            if other.get_attributes().map_state != X.IsViewable:
                continue
            x0, y0, x1, y1 = geometry(other)
        except Exception:  # gone while we looked
            continue
        if x0 < right and left < x1 and y0 < bottom and top < y1:
            return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int)
    parser.add_argument("--name")
    parser.add_argument("--display")
    parser.add_argument("--button", type=int, default=1)
    parser.add_argument("--shift", action="store_true")
    parser.add_argument("request", choices=["click", "raise", "ontop"])
    parser.add_argument("x", type=int, nargs="?")
    parser.add_argument("y", type=int, nargs="?")
    args = parser.parse_args()
    if args.pid is None and args.name is None:
        parser.error("give --pid, --name or both")
    if args.request == "click" and (args.x is None or args.y is None):
        parser.error("click needs X and Y")

    dpy = xdisplay.Display(args.display)
    net_wm_pid = dpy.intern_atom("_NET_WM_PID")
    found = [w for w in dpy.screen().root.query_tree().children
             if matches(w, net_wm_pid, args.pid, args.name)]
    if not found:
        print("xinput: no such window", file=sys.stderr)
        return 1
    result = 0
    for window in found:
        if args.request == "click":
            click(dpy, window, args.x, args.y, args.button, X.ShiftMask if args.shift else 0)
            continue
        if args.request == "raise":
            window.configure(stack_mode=X.Above)
            dpy.sync()
        if not on_top(dpy, window):
            result = 3
    return result


if __name__ == "__main__":
    sys.exit(main())
