#!/usr/bin/python3
"""Sends a top-level window what a window manager or a user would, with
XSendEvent only, so that nothing changes in the server's state (a key pressed
with XTEST stays down for every client if its release is lost, as happens
when the program exits between the two).

usage: xwindow.py [--pid PID] [--name TITLE] [--display :N] [--topmost] close
       xwindow.py [--pid PID] [--name TITLE] [--display :N] [--topmost] focus
       xwindow.py [--pid PID] [--name TITLE] [--display :N] [--topmost] key [MODIFIER+...]KEYSYM

close: a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, the close
       request (xdotool's windowclose destroys the window instead, which no
       program sees as a close request).
focus: a FocusIn event, as the server sends when a window manager gives the
       window the keyboard focus: the program takes the window for the active
       one (whose shortcuts work), while the server's focus stays as it was.
key:   a key press and release, e.g. Return, or with modifiers held, e.g.
       ctrl+q or alt+f (modifiers: shift, ctrl, alt).

The windows are the viewable top-level windows with that _NET_WM_PID and
whose title is exactly TITLE (at least one of the two must be given); with
--topmost only the highest of them in the stacking order, such as an open
menu, which takes the keys a user types while it is open (sent to every
window of the program as well, a menu's key would be taken twice). Exits 0 when the events were sent, 1 when no such
window exists, 2 when the window does not take WM_DELETE_WINDOW or the key
is unknown."""

import argparse
import sys

from Xlib import X, XK, display as xdisplay, protocol


def matches(window, net_wm_pid, pid, name):
    try:
        if window.get_attributes().map_state != X.IsViewable:
            return False
        if pid is not None:
            prop = window.get_full_property(net_wm_pid, X.AnyPropertyType)
            if prop is None or len(prop.value) == 0 or prop.value[0] != pid:
                return False
        if name is not None:
            title = window.get_wm_name()
            if (title.decode("utf-8", "replace") if isinstance(title, bytes) else title) != name:
                return False
        return True
    except Exception:  # the window went away while we looked
        return False


def close(dpy, window):
    wm_protocols = dpy.intern_atom("WM_PROTOCOLS")
    wm_delete = dpy.intern_atom("WM_DELETE_WINDOW")
    if wm_delete not in (window.get_wm_protocols() or []):
        print("xwindow: the window does not take WM_DELETE_WINDOW", file=sys.stderr)
        return 2
    window.send_event(protocol.event.ClientMessage(
        window=window, client_type=wm_protocols, data=(32, [wm_delete, X.CurrentTime, 0, 0, 0])),
        event_mask=X.NoEventMask)
    return 0


def focus(window):
    window.send_event(protocol.event.FocusIn(window=window, mode=X.NotifyNormal, detail=X.NotifyNonlinear),
                      event_mask=X.FocusChangeMask)
    return 0


MODIFIER_MASKS = {"shift": X.ShiftMask, "ctrl": X.ControlMask, "alt": X.Mod1Mask}


def key(dpy, window, name):
    *modifiers, name = name.split("+")
    unknown = [m for m in modifiers if m.lower() not in MODIFIER_MASKS]
    keysym = XK.string_to_keysym(name)
    keycode = dpy.keysym_to_keycode(keysym) if keysym else 0
    if not keycode or unknown:
        print("xwindow: unknown key " + "+".join(unknown + [name]), file=sys.stderr)
        return 2
    # The modifiers are in the events' state, as the server reports keys
    # pressed while they are held.
    state = 0
    for modifier in modifiers:
        state |= MODIFIER_MASKS[modifier.lower()]
    root = dpy.screen().root
    for kind in (protocol.event.KeyPress, protocol.event.KeyRelease):
        window.send_event(kind(
            time=X.CurrentTime, root=root, window=window, same_screen=1, child=X.NONE,
            root_x=0, root_y=0, event_x=0, event_y=0, state=state, detail=keycode),
            event_mask=X.KeyPressMask | X.KeyReleaseMask)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int)
    parser.add_argument("--name")
    parser.add_argument("--display")
    parser.add_argument("--topmost", action="store_true")
    parser.add_argument("request", choices=["close", "focus", "key"])
    parser.add_argument("keysym", nargs="?")
    args = parser.parse_args()
    if args.pid is None and args.name is None:
        parser.error("give --pid, --name or both")
    if args.request == "key" and not args.keysym:
        parser.error("key needs a KEYSYM")

    dpy = xdisplay.Display(args.display)
    net_wm_pid = dpy.intern_atom("_NET_WM_PID")
    # Top-level windows only: with no window manager they are the root's
    # children; a program's own child windows carry no _NET_WM_PID.
    found = [w for w in dpy.screen().root.query_tree().children
             if matches(w, net_wm_pid, args.pid, args.name)]
    if not found:
        print("xwindow: no such window", file=sys.stderr)
        return 1
    # The root's children come bottom to top.
    if args.topmost:
        found = found[-1:]
    result = 0
    for window in found:
        if args.request == "close":
            result = max(result, close(dpy, window))
        elif args.request == "focus":
            result = max(result, focus(window))
        else:
            result = max(result, key(dpy, window, args.keysym))
    dpy.sync()
    return result


if __name__ == "__main__":
    sys.exit(main())
