/*
 * Lists the monitors, the application windows and the window titles of an X display. Each listing
 * opens its own connection, closes it on return and keeps nothing between calls. A property is
 * read in two steps, a request and a later wait for its answer, and is then decoded into 32-bit
 * numbers or UTF-8 text. Windows come from the window manager's lists on the root window, or from
 * the root's children when there are none. A window that vanishes midway yields empty replies and
 * drops out instead of failing the listing.
 */
#include "platform/desktop_sources.hpp"

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "support/utf8.hpp"

namespace platform {
namespace {

// XCB hands each reply over as malloc memory for the caller to free, hence std::free as the
// deleter. A failed request gives a null pointer, which own() turns into an empty Reply that
// callers test before use.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* p) {
    return Reply<T>(p, &std::free);
}

// Owns the connection and carries the chosen screen's root window and size in pixels. A pending
// property may still call into c when it is destroyed, so a listing declares its Connection first
// and thereby destroys it last.
struct Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    std::uint16_t width = 0, height = 0;

    ~Connection() {
        if (c) xcb_disconnect(c);
    }
};

std::expected<std::unique_ptr<Connection>, std::string> connect() {
    auto conn = std::make_unique<Connection>();
    int screen_number = 0;
    // The display comes from DISPLAY, which also sets the screen number: ":0.1" gives 1. On
    // failure XCB still returns an object, so the error has to be asked for, and the destructor
    // disconnects that object too.
    conn->c = xcb_connect(nullptr, &screen_number);
    if (!conn->c || xcb_connection_has_error(conn->c)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected("Cannot open the X display " + std::string(display ? display : "(DISPLAY is not set)"));
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn->c));
    // Steps once per screen before the wanted one; rem counts the screens left. At rem 0 the
    // iterator points past the last screen and its data must not be read.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::unexpected(std::string("The X display has no screen"));
    conn->root = it.data->root;
    conn->width = it.data->width_in_pixels;
    conn->height = it.data->height_in_pixels;
    return conn;
}

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    // The 1 asks for an existing atom only. A name that no client has interned gives XCB_ATOM_NONE
    // and is not created on the server.
    auto r = own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, name.size(), name.data()), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::string atom_name(xcb_connection_t* c, xcb_atom_t a) {
    auto r = own(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr));
    if (!r) return {};
    // The name in the reply has no terminating NUL, so its length has to come from the reply as
    // well.
    return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
}

// A property's raw value; nullopt when the window has no such property or cannot be read.
struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    // Bits per item, 8, 16 or 32, as the server reports it; cardinals() reads only 32.
    std::uint8_t format = 0;
    std::string bytes;
};

// A property request sent now and answered later: every request of a listing goes out before the first reply is
// awaited, so the listing costs a few round trips to the X server instead of several per window. Under load the
// server may be busy drawing for the program's own window, and each round trip waits for it.
struct PendingProperty {
    xcb_connection_t* c = nullptr;
    std::optional<xcb_get_property_cookie_t> cookie;  // none for an atom the server does not know

    std::optional<Property> get() {
        if (!cookie) return std::nullopt;
        // The cookie is cleared before the wait, because an answer can be collected once. A second
        // get() then returns nullopt, and the destructor doesn't discard a reply that was already
        // taken.
        auto r = own(xcb_get_property_reply(c, *std::exchange(cookie, std::nullopt), nullptr));
        // Type NONE is the server's answer for a property the window lacks. A property of another
        // type than the one requested comes back with its real type and no bytes.
        if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
        Property p;
        p.type = r->type;
        p.format = r->format;
        const int len = xcb_get_property_value_length(r.get());
        p.bytes.assign(static_cast<const char*>(xcb_get_property_value(r.get())), len > 0 ? len : 0);
        return p;
    }
    PendingProperty() = default;
    // The source loses its cookie, so of two objects only one collects or discards the answer.
    // Asked entries depend on this when they are moved into their vector.
    PendingProperty(PendingProperty&& o) noexcept : c(o.c), cookie(std::exchange(o.cookie, std::nullopt)) {}
    PendingProperty& operator=(PendingProperty&&) = delete;
    // A reply never asked for stays queued in the connection until it closes; asking drops it at once.
    ~PendingProperty() {
        if (cookie) xcb_discard_reply(c, cookie->sequence);
    }
};

PendingProperty request_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
    PendingProperty p;
    p.c = c;
    // The length counts 32-bit units, so at most 4 MiB of a value is read and anything longer is
    // cut off. The first 0 leaves the property in place on the window.
    if (name != XCB_ATOM_NONE) p.cookie = xcb_get_property(c, 0, w, name, type, 0, 1 << 20);
    return p;
}

// Sends and waits at once, which costs a round trip per call. Code that reads several properties
// should send its requests first and call get() afterwards.
std::optional<Property> property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
    return request_property(c, w, name, type).get();
}

// Several atoms in one round trip, in the order of `names`.
template <std::size_t N>
std::array<xcb_atom_t, N> atoms(xcb_connection_t* c, const std::array<std::string_view, N>& names) {
    std::array<xcb_intern_atom_cookie_t, N> cookies;
    // All requests go out in this loop and the answers are awaited in the next; joining the two
    // loops would cost a round trip for each name.
    for (std::size_t i = 0; i < N; ++i)
        cookies[i] = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(names[i].size()), names[i].data());
    std::array<xcb_atom_t, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        auto r = own(xcb_intern_atom_reply(c, cookies[i], nullptr));
        out[i] = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }
    return out;
}

// Also decodes lists of windows and atoms, which are 32-bit values too. An absent property and one
// of another format both give an empty list, so callers test only for that. The values are copied
// bytewise because the string's buffer need not be aligned for them.
std::vector<std::uint32_t> cardinals(const std::optional<Property>& p) {
    std::vector<std::uint32_t> out;
    if (!p || p->format != 32) return out;
    out.resize(p->bytes.size() / 4);
    std::copy_n(p->bytes.data(), out.size() * 4, reinterpret_cast<char*>(out.data()));
    return out;
}

std::string latin1_to_utf8(std::string_view in) {
    std::string out;
    for (unsigned char ch : in) {
        if (ch < 0x80) {
            out += static_cast<char>(ch);
        } else {
            // Latin-1 bytes equal their code points, so two UTF-8 bytes suffice up to 0xFF: 0xE9
            // gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (ch >> 6));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    return out;
}

// The window's title: _NET_WM_NAME as UTF-8, else WM_NAME (Latin-1 unless typed UTF-8); none without either.
// Another program chose the bytes, so a title typed UTF-8 that is not gets U+FFFD for each ill-formed sequence.
std::optional<std::string> window_title(std::optional<Property> name, std::optional<Property> legacy, xcb_atom_t utf8) {
    if (name) return support::decode_utf8_lossy(name->bytes);
    if (legacy)
        return legacy->type == utf8 ? support::decode_utf8_lossy(legacy->bytes) : latin1_to_utf8(legacy->bytes);
    return std::nullopt;
}

std::optional<std::string> window_title(xcb_connection_t* c, xcb_window_t w, xcb_atom_t net_wm_name, xcb_atom_t utf8) {
    // Both names are requested before either is awaited, so the fallback adds no round trip.
    auto name = request_property(c, w, net_wm_name, utf8);
    auto legacy = request_property(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
    return window_title(name.get(), legacy.get(), utf8);
}

}  // namespace

std::expected<std::vector<MonitorInfo>, std::string> list_monitors() {
    auto conn = connect();
    if (!conn) return std::unexpected(conn.error());
    xcb_connection_t* c = (*conn)->c;
    std::vector<MonitorInfo> monitors;

    // The 1 asks for active monitors only. A server that can't answer leaves the reply empty,
    // which leads to the whole-screen fallback below.
    auto reply = own(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, (*conn)->root, 1), nullptr));
    if (reply) {
        // Each record is followed by its own list of outputs, so records differ in size and only
        // XCB's iterator finds the next one.
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
            const xcb_randr_monitor_info_t* m = it.data;
            MonitorInfo info;
            const int outputs = xcb_randr_monitor_info_outputs_length(m);
            // The first output's id identifies the monitor; one without outputs is identified by
            // the atom of its name instead.
            info.handle = outputs > 0 ? xcb_randr_monitor_info_outputs(m)[0] : m->name;
            info.x = m->x;
            info.y = m->y;
            info.width = m->width;
            info.height = m->height;
            info.name = atom_name(c, m->name);
            if (info.name.empty()) info.name = "Unknown Monitor " + std::to_string(info.handle);
            monitors.push_back(std::move(info));
        }
    }
    if (monitors.empty()) {
        // No RandR monitors (an old server, or none configured): the screen itself is the one monitor.
        MonitorInfo info;
        info.handle = (*conn)->root;
        info.width = (*conn)->width;
        info.height = (*conn)->height;
        info.name = "Unknown Monitor " + std::to_string(info.handle);
        monitors.push_back(std::move(info));
    }
    // A broken connection also leaves the reply empty and would pass off the fallback monitor as a
    // real result, so the connection is checked before returning.
    if (xcb_connection_has_error(c)) return std::unexpected(std::string("The X display connection failed"));
    return monitors;
}

// Works in three passes: find the window order, send every request for every window, then collect
// the answers and filter. The result runs from the topmost window down.
std::expected<std::vector<WindowInfo>, std::string> list_windows() {
    auto conn = connect();
    if (!conn) return std::unexpected(conn.error());
    xcb_connection_t* c = (*conn)->c;
    const xcb_window_t root = (*conn)->root;

    const auto [net_stacking, net_clients, net_wm_name, utf8, net_pid, net_state, net_hidden, wm_state, net_type,
                net_type_desktop, net_type_dock, net_desktop, net_current_desktop] =
        atoms<13>(c, {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID",
                      "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "WM_STATE", "_NET_WM_WINDOW_TYPE",
                      "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_DESKTOP",
                      "_NET_CURRENT_DESKTOP"});

    // Bottom-to-top orders, reversed below so that the topmost comes first.
    bool managed = true;
    // Three requests share one round trip. The stacking list is preferred, and the client list's
    // answer is collected only when the stacking list is absent or empty.
    auto stacking = request_property(c, root, net_stacking, XCB_ATOM_WINDOW);
    auto clients = request_property(c, root, net_clients, XCB_ATOM_WINDOW);
    auto desktop_now = request_property(c, root, net_current_desktop, XCB_ATOM_CARDINAL);
    auto order = cardinals(stacking.get());
    if (order.empty()) order = cardinals(clients.get());
    if (order.empty()) {
        // Without a manager's list the root's children stand in, and these include pop-ups that no
        // manager handles. The flag turns on the override_redirect test for them.
        managed = false;
        auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (!tree) return std::unexpected(std::string("Cannot list the windows of the X display"));
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        order.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
    }
    std::reverse(order.begin(), order.end());

    // Stays empty when the root has no such property; the desktop test below then lets every
    // window through.
    const auto current_desktop = cardinals(desktop_now.get());
    const std::uint32_t own_pid = static_cast<std::uint32_t>(::getpid());

    // Everything the checks below may read, asked for every window at once; a window left out early simply has
    // its remaining answers dropped.
    struct Asked {
        // Bare XCB cookies clean up nothing when destroyed, unlike PendingProperty. The filter
        // loop always collects attrs, while geometry and place must be either fetched or discarded
        // by skip().
        xcb_get_window_attributes_cookie_t attrs;
        PendingProperty states, icccm, pid, types, desktop, name, legacy;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t place;
        bool geometry_taken = false;
    };
    std::vector<Asked> asked;
    asked.reserve(order.size());
    // Adds one entry per window without leaving any out, since the next loop pairs order[i] with
    // asked[i].
    for (xcb_window_t w : order) {
        asked.push_back(Asked{xcb_get_window_attributes(c, w),
                              request_property(c, w, net_state, XCB_ATOM_ATOM),
                              request_property(c, w, wm_state, wm_state),
                              request_property(c, w, net_pid, XCB_ATOM_CARDINAL),
                              request_property(c, w, net_type, XCB_ATOM_ATOM),
                              request_property(c, w, net_desktop, XCB_ATOM_CARDINAL),
                              request_property(c, w, net_wm_name, utf8),
                              request_property(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY),
                              xcb_get_geometry(c, w),
                              xcb_translate_coordinates(c, w, root, 0, 0)});
    }

    std::vector<WindowInfo> windows;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const xcb_window_t w = order[i];
        Asked& a = asked[i];
        auto attrs = own(xcb_get_window_attributes_reply(c, a.attrs, nullptr));
        // May run once per window, as both cookies are used up by it. The flag is set first so
        // that skip() won't discard replies already taken.
        auto fetch_geometry = [&] {
            a.geometry_taken = true;
            return std::pair{own(xcb_get_geometry_reply(c, a.geometry, nullptr)),
                             own(xcb_translate_coordinates_reply(c, a.place, nullptr))};
        };
        // Has to run before each early continue that precedes fetch_geometry; otherwise the two
        // replies stay queued until the connection closes.
        auto skip = [&] {
            if (!a.geometry_taken) {
                xcb_discard_reply(c, a.geometry.sequence);
                xcb_discard_reply(c, a.place.sequence);
            }
        };
        // Empty when the window was destroyed after the order was read.
        if (!attrs) { skip(); continue; }
        if (!managed && attrs->override_redirect) { skip(); continue; }  // menus, tooltips, pop-ups

        auto states = cardinals(a.states.get());
        // Either convention marks a window as minimized: the hidden state in _NET_WM_STATE here,
        // or the ICCCM state that follows.
        bool minimized = std::find(states.begin(), states.end(), net_hidden) != states.end();
        auto icccm = cardinals(a.icccm.get());
        if (!icccm.empty() && icccm[0] == 3 /* IconicState */) minimized = true;
        // A minimized window is usually unmapped, so it is kept although it can't be seen; other
        // windows that aren't viewable are dropped.
        if (attrs->map_state != XCB_MAP_STATE_VIEWABLE && !minimized) { skip(); continue; }

        auto pid = cardinals(a.pid.get());
        // Leaves out the program's own windows. A window that states no process id is kept.
        if (!pid.empty() && pid[0] == own_pid) { skip(); continue; }

        auto types = cardinals(a.types.get());
        if (std::any_of(types.begin(), types.end(),
                        [&](std::uint32_t t) { return t == net_type_desktop || t == net_type_dock; })) {
            skip();
            continue;
        }

        auto desktop = cardinals(a.desktop.get());
        // 0xFFFFFFFF means the window is on all desktops. With desktop 0 current, a window on 2 is
        // dropped, while one on 0, on all desktops or without the property stays.
        if (!desktop.empty() && !current_desktop.empty() && desktop[0] != 0xFFFFFFFFu &&
            desktop[0] != current_desktop[0]) {
            skip();
            continue;
        }

        WindowInfo info;
        info.handle = w;
        info.minimized = minimized;
        // A window with no title is still listed, with an empty one.
        info.title = window_title(a.name.get(), a.legacy.get(), utf8).value_or(std::string());

        // From here on both replies are owned, so the plain continues below need no skip().
        auto [geometry, place] = fetch_geometry();
        if (!geometry || !place) continue;
        if (geometry->width == 0 || geometry->height == 0) continue;
        // The geometry's own position is relative to the parent, often the manager's frame, so the
        // window's origin is translated to the root. Leaving borders aside, a client at (4, 28) in
        // a frame at (100, 50) gives (104, 78).
        info.x = place->dst_x;
        info.y = place->dst_y;
        info.width = geometry->width;
        info.height = geometry->height;
        windows.push_back(std::move(info));
    }
    return windows;
}

// Unlike list_windows, this keeps windows of other desktops, minimized ones and the program's own,
// and leaves out those without a title property. It waits for its answers window by window.
std::expected<std::vector<std::string>, std::string> list_session_window_titles() {
    auto conn = connect();
    if (!conn) return std::unexpected(conn.error());
    xcb_connection_t* c = (*conn)->c;
    const xcb_window_t root = (*conn)->root;
    const xcb_atom_t net_clients = atom(c, "_NET_CLIENT_LIST");
    const xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    const xcb_atom_t wm_state = atom(c, "WM_STATE");

    std::vector<std::string> titles;
    auto add = [&](xcb_window_t w) {
        if (auto title = window_title(c, w, net_wm_name, utf8)) titles.push_back(std::move(*title));
    };

    // A window manager lists the windows it manages on every desktop, including the ones it has unmapped because
    // they sit on another desktop or are minimized.
    const auto clients = cardinals(property(c, root, net_clients, XCB_ATOM_WINDOW));
    if (!clients.empty()) {
        for (xcb_window_t w : clients) add(w);
        // After a connection loss every property reads as absent, which would look like a shorter
        // list, so the loss is reported as an error.
        if (xcb_connection_has_error(c)) return std::unexpected(std::string("The X display connection failed"));
        return titles;
    }

    auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return std::unexpected(std::string("Cannot list the windows of the X display"));
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // ICCCM: NormalState 1, IconicState 3; a withdrawn window (none, or 0) is closed for the user.
    auto open_state = [&](xcb_window_t w) {
        auto state = cardinals(property(c, w, wm_state, wm_state));
        return !state.empty() && (state[0] == 1 || state[0] == 3);
    };
    for (int i = 0; i < count; ++i) {
        const xcb_window_t w = kids[i];
        auto attrs = own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
        if (!attrs || attrs->override_redirect) continue;  // menus, tooltips, pop-ups
        if (attrs->map_state == XCB_MAP_STATE_VIEWABLE || open_state(w)) {
            // A titled window ends the search here. An untitled one may be a manager's frame, so
            // control falls through to its children, as it does for a window that is neither
            // viewable nor in an open state.
            if (auto title = window_title(c, w, net_wm_name, utf8)) {
                titles.push_back(std::move(*title));
                continue;
            }
        }
        // A reparenting window manager without EWMH: the titled client with its state sits inside the frame.
        auto inner = own(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
        if (!inner) continue;
        const xcb_window_t* grand = xcb_query_tree_children(inner.get());
        // Looks just one level down, and judges by WM_STATE because a client in an unmapped frame
        // isn't viewable even while the user still has it open.
        for (int j = 0; j < xcb_query_tree_children_length(inner.get()); ++j)
            if (open_state(grand[j])) add(grand[j]);
    }
    if (xcb_connection_has_error(c)) return std::unexpected(std::string("The X display connection failed"));
    return titles;
}

}  // namespace platform
