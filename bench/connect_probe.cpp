// The scene and the stopwatch of the remote-desktop window benchmark (connect_window_bench.py):
// one program on one clock draws on the host's X screen and watches the viewer's, so that every
// viewer is timed glass to glass the same way.
//
// usage: klv_bench_connect_probe --host :H --viewer :V --seconds S [--warmup S]
//            --map X Y W H     where the host's screen appears on the viewer's (viewer pixels)
//
// On the host it covers the screen (an override-redirect window, 1920x1080 or the screen's size)
// with a 64x64 block whose colour encodes a counter changed every 16.7 ms, a window-like panel
// moving 8 pixels a frame and a text scrolling up. On the viewer it reads the block's middle
// pixel every millisecond, and every 100 ms it moves the viewer's pointer (XTEST) to one of two
// points over the shown picture, which the host's window receives as motion. It prints one JSON
// line: the frame round trips (a counter painted until it shows on the viewer), the distinct
// counters shown per second and the input latencies (motion injected until the host's window
// receives it), all in milliseconds, over the seconds after the warm-up.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 64;
constexpr int kBlockX = 64, kBlockY = 64;
// Two points of the scene's plain background that the pointer alternates between.
constexpr int kPointA[2] = {400, 800};
constexpr int kPointB[2] = {1500, 800};
constexpr auto kFrame = std::chrono::microseconds(16667);
// Four levels a channel: 64 values, which lossy coding of a flat block cannot confuse.
constexpr int kLevels[4] = {0, 85, 170, 255};

double ms(Clock::time_point t, Clock::time_point origin) {
    return std::chrono::duration<double, std::milli>(t - origin).count();
}

std::uint32_t colour_of(unsigned counter) {
    const unsigned v = counter % 64;
    return (static_cast<std::uint32_t>(kLevels[(v >> 4) & 3]) << 16) |
           (static_cast<std::uint32_t>(kLevels[(v >> 2) & 3]) << 8) |
           static_cast<std::uint32_t>(kLevels[v & 3]);
}

int level_of(int c) {
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (std::abs(kLevels[i] - c) < std::abs(kLevels[best] - c)) best = i;
    return best;
}

struct Options {
    std::string host, viewer;
    double seconds = 20, warmup = 2;
    int map[4] = {0, 0, 1920, 1080};
};

xcb_connection_t* open(const std::string& display, xcb_screen_t** screen) {
    int n = 0;
    auto* c = xcb_connect(display.c_str(), &n);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot open the X display %s\n", display.c_str());
        std::exit(2);
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < n; ++i)
        xcb_screen_next(&it);
    *screen = it.data;
    return c;
}

void sync(xcb_connection_t* c) {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

struct Shared {
    std::mutex m;
    std::vector<std::pair<unsigned, Clock::time_point>> paints;  // counter, when the server had it
    std::vector<std::pair<int, Clock::time_point>> motions;      // host x, when received
    std::atomic<bool> stop{false};
};

void host_scene(const Options& o, Shared& s) {
    xcb_screen_t* screen = nullptr;
    auto* c = open(o.host, &screen);
    const int w = screen->width_in_pixels, h = screen->height_in_pixels;
    const xcb_window_t win = xcb_generate_id(c);
    const std::uint32_t values[] = {0x202830u, 1u, XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0,
                      static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, win);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const xcb_font_t font = xcb_generate_id(c);
    const bool have_font = !xcb_request_check(c, xcb_open_font_checked(c, font, 5, "fixed"));
    std::uint32_t gcv[] = {0xffffffu, 0x202830u, have_font ? font : 0u};
    xcb_create_gc(c, gc, win,
                  static_cast<std::uint32_t>(XCB_GC_FOREGROUND | XCB_GC_BACKGROUND) |
                      (have_font ? static_cast<std::uint32_t>(XCB_GC_FONT) : 0u),
                  gcv);
    auto fill = [&](std::uint32_t colour, int x, int y, int rw, int rh) {
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(rw), static_cast<std::uint16_t>(rh)};
        xcb_poly_fill_rectangle(c, win, gc, 1, &r);
    };
    fill(0x202830u, 0, 0, w, h);
    sync(c);

    // The events are read beside the painting on the same connection, which xcb allows; a 1 ms
    // poll keeps the reading's own delay out of the input latencies.
    std::thread events([&] {
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        while (!s.stop.load()) {
            (void)poll(&fd, 1, 1);
            while (auto* e = xcb_poll_for_event(c)) {
                const auto now = Clock::now();
                if ((e->response_type & 0x7f) == XCB_MOTION_NOTIFY) {
                    auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
                    std::lock_guard lock(s.m);
                    s.motions.emplace_back(m->event_x, now);
                }
                std::free(e);
            }
        }
    });

    // The text area scrolls up 2 pixels a frame and gains a line every 8 frames.
    const int tx = 640, ty = 300, tw = 900, th = 360;
    const int panel_w = 240, panel_h = 160, panel_y = 700;
    int panel_x = 0;
    unsigned counter = 0;
    auto next = Clock::now();
    while (!s.stop.load()) {
        ++counter;
        fill(colour_of(counter), kBlockX, kBlockY, kBlock, kBlock);
        fill(0x202830u, panel_x, panel_y, panel_w, panel_h);
        panel_x = (panel_x + 8) % (w - panel_w);
        fill(0x4a90d9u, panel_x, panel_y, panel_w, panel_h);
        xcb_copy_area(c, win, win, gc, tx, static_cast<std::int16_t>(ty + 2), tx, ty, tw,
                      static_cast<std::uint16_t>(th - 2));
        fill(0x202830u, tx, ty + th - 2, tw, 2);
        if (counter % 8 == 0) {
            fill(0x202830u, tx, ty + th - 16, tw, 16);
            const std::string line = "line " + std::to_string(counter / 8) +
                                     ": the quick brown fox jumps over the lazy dog 0123456789";
            if (have_font) {
                const std::uint32_t white = 0xffffffu;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &white);
                xcb_image_text_8(c, static_cast<std::uint8_t>(line.size()), win, gc, tx,
                                 static_cast<std::int16_t>(ty + th - 4), line.c_str());
            } else {
                for (std::size_t i = 0; i < line.size(); ++i)
                    if (line[i] != ' ')
                        fill(0xffffffu, tx + static_cast<int>(i) * 8, ty + th - 14, 6, 10);
            }
        }
        // The moment of the request, not of its reply: a viewer on this same server may show the
        // block before the reply comes back.
        const auto painted = Clock::now();
        sync(c);
        {
            std::lock_guard lock(s.m);
            s.paints.emplace_back(counter, painted);
        }
        next += kFrame;
        std::this_thread::sleep_until(next);
    }
    events.join();
    xcb_destroy_window(c, win);
    sync(c);
    xcb_disconnect(c);
}

struct Seen {
    unsigned value;
    Clock::time_point at;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--host")
            o.host = next();
        else if (a == "--viewer")
            o.viewer = next();
        else if (a == "--seconds")
            o.seconds = std::atof(next().c_str());
        else if (a == "--warmup")
            o.warmup = std::atof(next().c_str());
        else if (a == "--map")
            for (int& v : o.map)
                v = std::atoi(next().c_str());
    }
    if (o.host.empty() || o.viewer.empty()) {
        // scripts/bench starts every benchmark executable without arguments: nothing to do here.
        std::fprintf(stderr,
                     "klv_bench_connect_probe is driven by bench/connect_window_bench.py\n");
        return 0;
    }
    Shared s;
    std::thread scene([&] { host_scene(o, s); });

    xcb_screen_t* screen = nullptr;
    auto* v = open(o.viewer, &screen);
    auto to_viewer = [&](int hx, int hy, int out[2]) {
        out[0] = o.map[0] + hx * o.map[2] / 1920;
        out[1] = o.map[1] + hy * o.map[3] / 1080;
    };
    int block[2];
    to_viewer(kBlockX + kBlock / 2, kBlockY + kBlock / 2, block);
    std::vector<Seen> seen;
    std::vector<std::pair<int, Clock::time_point>> injected;  // target host x, when
    const auto start = Clock::now();
    const auto from = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(o.warmup));
    const auto until = from + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(o.seconds));
    int last = -1;
    auto next_move = start;
    bool at_a = false;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        auto* img =
            xcb_get_image_reply(v,
                                xcb_get_image(v, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                              static_cast<std::int16_t>(block[0]),
                                              static_cast<std::int16_t>(block[1]), 1, 1, ~0u),
                                nullptr);
        const auto got = Clock::now();
        if (img && xcb_get_image_data_length(img) >= 4) {
            const std::uint8_t* p = xcb_get_image_data(img);  // BGRX on a 24-bit TrueColor screen
            const int value = (level_of(p[2]) << 4) | (level_of(p[1]) << 2) | level_of(p[0]);
            if (value != last) {
                last = value;
                if (got >= from) seen.push_back({static_cast<unsigned>(value), got});
            }
        }
        std::free(img);
        if (now >= next_move) {
            next_move = now + std::chrono::milliseconds(100);
            at_a = !at_a;
            const int* target = at_a ? kPointA : kPointB;
            int p[2];
            to_viewer(target[0], target[1], p);
            xcb_test_fake_input(v, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root,
                                static_cast<std::int16_t>(p[0]), static_cast<std::int16_t>(p[1]),
                                0);
            xcb_flush(v);
            if (now >= from) injected.emplace_back(target[0], Clock::now());
        }
        std::this_thread::sleep_until(now + std::chrono::milliseconds(1));
    }
    s.stop.store(true);
    scene.join();
    xcb_disconnect(v);

    // A value seen is the newest paint of that value no later than the sight.
    std::vector<double> round_trips;
    for (const auto& x : seen) {
        for (auto it = s.paints.rbegin(); it != s.paints.rend(); ++it) {
            if (it->second > x.at || it->first % 64 != x.value) continue;
            if (x.at - it->second < std::chrono::seconds(1))
                round_trips.push_back(ms(x.at, it->second));
            break;
        }
    }
    // Each injection is answered by the host's first motion on its side after it.
    std::vector<double> inputs;
    for (std::size_t i = 0; i < injected.size(); ++i) {
        const auto [x, at] = injected[i];
        const auto end =
            i + 1 < injected.size() ? injected[i + 1].second : at + std::chrono::seconds(1);
        for (const auto& [mx, mat] : s.motions) {
            if (mat < at || mat >= end) continue;
            if (std::abs(mx - x) <= 8) {
                inputs.push_back(ms(mat, at));
                break;
            }
        }
    }
    auto list = [](const std::vector<double>& xs) {
        std::string out = "[";
        for (std::size_t i = 0; i < xs.size(); ++i) {
            char b[32];
            std::snprintf(b, sizeof b, "%s%.2f", i ? "," : "", xs[i]);
            out += b;
        }
        return out + "]";
    };
    std::printf(
        "{\"seconds\":%.3f,\"distinct_per_s\":%.3f,\"round_trips_ms\":%s,\"injected\":%zu,\"input_"
        "ms\":%s}\n",
        o.seconds, static_cast<double>(seen.size()) / o.seconds, list(round_trips).c_str(),
        injected.size(), list(inputs).c_str());
    return 0;
}
