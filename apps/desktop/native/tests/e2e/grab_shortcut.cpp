// Test helper: holds Control+Shift+R on the display (as another program would) until its standard input closes.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

int main() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    KeyCode code = XKeysymToKeycode(d, XK_r);
    for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
        XGrabKey(d, code, ControlMask | ShiftMask | extra, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    }
    XSync(d, False);
    std::puts("ready");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    XCloseDisplay(d);
    return 0;
}
