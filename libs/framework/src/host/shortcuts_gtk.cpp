// Global shortcuts: each registered shortcut grabbed on the X root window (with the Lock and NumLock variants),
// its presses and releases told to the shortcut hook, the keyboard's autorepeat presses left out.
#include <array>
#include <string>

#include "host/host_gtk.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace framework {

namespace {

// X matches the modifiers of a key grab exactly, so a grab without the lock bits would miss the
// key while Caps Lock or NumLock is on. Ctrl+Shift (4 + 1 = 5) is therefore grabbed as 5, 7, 21
// and 23.
constexpr std::array<unsigned, 4> lock_variants{0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

GdkFilterReturn Host::Impl::on_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* e = static_cast<XEvent*>(xevent);
    if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
    try {
        // Lock, Mod2 and the pointer buttons are masked out, so Ctrl with NumLock on (20) compares
        // equal to the stored 4.
        unsigned state = e->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
        for (host::Grab& g : self->grabs) {
            if (g.code != e->xkey.keycode) continue;
            if (e->type == KeyPress && g.modifiers == state) {
                // Held keys repeat presses; only the first counts.
                if (g.down) return GDK_FILTER_REMOVE;
                // Set before the hook runs, so the key's state stays right even when the hook
                // throws.
                g.down = true;
                if (self->hooks.shortcut) self->hooks.shortcut(*self->owner, g.text, ShortcutState::pressed);
                return GDK_FILTER_REMOVE;
            }
            // The modifiers are not compared here: if Ctrl is let go before the key, the release
            // arrives without it, and a `down` left set would swallow the next press.
            if (e->type == KeyRelease && g.down) {
                g.down = false;
                if (self->hooks.shortcut) self->hooks.shortcut(*self->owner, g.text, ShortcutState::released);
                return GDK_FILTER_REMOVE;
            }
        }
    } catch (...) {
    }
    // Reached for events no grab claims, and after a hook that threw: the exception must not
    // unwind through the C code that called this filter.
    return GDK_FILTER_CONTINUE;
}

std::expected<void, std::string> Host::register_shortcut(const std::string& text) {
    auto parsed = parse_shortcut(text);
    if (!parsed) return std::unexpected(parsed.error());
    GdkDisplay* gd = gdk_display_get_default();
    if (!gd || !GDK_IS_X11_DISPLAY(gd)) return std::unexpected(std::string("no X11 display for global shortcuts"));
    Display* xd = GDK_DISPLAY_XDISPLAY(gd);
    Window root = DefaultRootWindow(xd);
    // Keysym names are case sensitive, which `parse_shortcut` provides for: "ctrl+F5" and
    // "ctrl+f5" both give "F5", letters come in lower case. A name X does not know, such as "F99",
    // ends as code 0 below.
    KeySym sym = XStringToKeysym(parsed->key.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(xd, sym);
    if (code == 0) return std::unexpected("the key of shortcut " + text + " is not on this keyboard");
    // The same key and modifiers in another spelling ("Ctrl+A", "control+a") count as registered
    // already; the hook keeps getting the text of the first one.
    for (const host::Grab& g : impl_->grabs) {
        if (g.code == code && g.modifiers == parsed->modifiers) return {};
    }

    // A refused grab is reported as an asynchronous X error, not by a return value. The sync makes
    // the server answer all four requests while the trap is still set.
    gdk_x11_display_error_trap_push(gd);
    for (unsigned v : lock_variants) XGrabKey(xd, code, parsed->modifiers | v, root, False, GrabModeAsync, GrabModeAsync);
    XSync(xd, False);
    if (gdk_x11_display_error_trap_pop(gd) != 0) {
        // Some of the four variants may have been granted, so all are released; errors of this
        // cleanup do not matter.
        gdk_x11_display_error_trap_push(gd);
        for (unsigned v : lock_variants) XUngrabKey(xd, code, parsed->modifiers | v, root);
        XSync(xd, False);
        gdk_x11_display_error_trap_pop_ignored(gd);
        return std::unexpected("Unable to register the shortcut " + text + ": another program already uses it");
    }
    // One filter serves every grab. Detectable autorepeat makes a held key send repeated presses
    // without releases in between, which is what lets `down` tell a repeat from a new press.
    if (!impl_->filter_installed) {
        Bool supported = False;
        XkbSetDetectableAutoRepeat(xd, True, &supported);
        gdk_window_add_filter(gdk_get_default_root_window(), Impl::on_x_event, impl_.get());
        impl_->filter_installed = true;
    }
    impl_->grabs.push_back(host::Grab{text, parsed->modifiers, code});
    return {};
}

}  // namespace framework
