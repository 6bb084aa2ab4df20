// A screen with motion for the recorder benchmark: an X window at the top-left corner of $DISPLAY, `width` by
// `height`, redrawn `rate` times a second (60 by default). Each picture carries a frame counter (see
// frame_counter.hpp: the number of the redraw interval since the first picture) above a textured background
// that scrolls a few pixels every redraw, so the encoder has real work and the counter can be read back from
// every frame of a file. A picture is composed off screen and copied to the window in one request, so a screen
// grab sees either the whole old picture or the whole new one. When the drawing falls behind, the counter
// skips ahead to the interval it is in: it always tells the time.
//
// motion_screen WIDTH HEIGHT [RATE]   prints "ready" once the first picture is on screen; ends on SIGTERM.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "frame_counter.hpp"

namespace {

constexpr int scroll_step = 4;
constexpr int scroll_span = 256;

timespec add_ns(timespec t, long long ns) {
    long long total = t.tv_nsec + ns;
    t.tv_sec += static_cast<time_t>(total / 1000000000LL);
    t.tv_nsec = static_cast<long>(total % 1000000000LL);
    return t;
}

long long ns_between(const timespec& a, const timespec& b) {
    return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: motion_screen WIDTH HEIGHT [RATE]\n");
        return 2;
    }
    const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
    const int rate = argc > 3 ? std::atoi(argv[3]) : 60;
    if (width < 320 || height < 200 || rate < 1) return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "motion_screen: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int depth = DefaultDepth(display, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, screen);
    const Window window = XCreateWindow(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                        0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixel, &attributes);
    XSelectInput(display, window, StructureNotifyMask);
    XMapRaised(display, window);
    for (XEvent e;;) {
        XNextEvent(display, &e);
        if (e.type == MapNotify) break;
    }

    // The background: coloured cells of several sizes, wider than the window by the scroll span.
    const int texture_width = width + scroll_span;
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(depth), ZPixmap, 0,
                                 nullptr, static_cast<unsigned>(texture_width), static_cast<unsigned>(height), 32, 0);
    image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * height));
    std::mt19937 random(42);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < texture_width; ++x) {
            // 8-pixel cells of one colour, with a finer 2-pixel speckle over them.
            std::uint32_t cell = static_cast<std::uint32_t>((x / 8) * 2654435761u ^ (y / 8) * 40503u);
            cell = cell * 2246822519u ^ (cell >> 13);
            const std::uint32_t speckle = ((x / 2 + y / 2 * 7) % 5 == 0) ? (random() & 0x3f3f3f) : 0;
            XPutPixel(image, x, y, (cell & 0xbfbfbf) ^ speckle);
        }
    const Pixmap texture = XCreatePixmap(display, window, static_cast<unsigned>(texture_width),
                                         static_cast<unsigned>(height), static_cast<unsigned>(depth));
    const Pixmap back = XCreatePixmap(display, window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                      static_cast<unsigned>(depth));
    const GC gc = XCreateGC(display, window, 0, nullptr);
    XPutImage(display, texture, gc, image, 0, 0, 0, 0, static_cast<unsigned>(texture_width),
              static_cast<unsigned>(height));
    XDestroyImage(image);

    const auto l = bench::counter::layout(width);
    const unsigned long white = WhitePixel(display, screen), black = BlackPixel(display, screen);
    const long long interval_ns = 1000000000LL / rate;
    timespec first{};
    clock_gettime(CLOCK_MONOTONIC, &first);
    bool ready = false;
    for (long long n = 0;;) {
        XCopyArea(display, texture, back, gc, static_cast<int>((n * scroll_step) % scroll_span), 0,
                  static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
        XSetForeground(display, gc, black);
        XFillRectangle(display, back, gc, 0, 0, static_cast<unsigned>(width),
                       static_cast<unsigned>(l.rows_height() + l.block / 2));
        std::vector<XRectangle> ones;
        for (int b = 0; b < bench::counter::bits; ++b) {
            const int row = bench::counter::bit_set(static_cast<std::uint32_t>(n), b) ? 0 : 1;
            ones.push_back({static_cast<short>(l.x(b)), static_cast<short>(l.y(row)),
                            static_cast<unsigned short>(l.block), static_cast<unsigned short>(l.block)});
        }
        XSetForeground(display, gc, white);
        XFillRectangles(display, back, gc, ones.data(), static_cast<int>(ones.size()));
        XCopyArea(display, back, window, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
        XSync(display, False);
        if (!ready) {
            std::printf("ready\n");
            std::fflush(stdout);
            ready = true;
        }
        // The next interval that has not begun yet.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        n = ns_between(first, now) / interval_ns + 1;
        const timespec next = add_ns(first, n * interval_ns);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}
