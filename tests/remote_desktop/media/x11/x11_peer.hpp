#pragma once
// The tests' own X client beside the code under test: a full-screen window that holds the input
// focus and records the key and button events it gets, and small requests (pointer position,
// keyboard map rows, drawing a row of pixels).
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace klv::test {

struct XEvent {
    int type;  // 2 KeyPress, 3 KeyRelease, 4 ButtonPress, 5 ButtonRelease
    int detail;
    bool operator==(const XEvent&) const = default;
};

class XPeer {
  public:
    XPeer() {
        int screen = 0;
        conn_ = xcb_connect(nullptr, &screen);
        EXPECT_EQ(xcb_connection_has_error(conn_), 0);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        root_ = screen_->root;
    }
    ~XPeer() { xcb_disconnect(conn_); }
    xcb_connection_t* conn() { return conn_; }
    xcb_window_t root() const { return root_; }

    // A window over the whole screen with the input focus, recording keys and buttons.
    void open_recorder() {
        window_ = xcb_generate_id(conn_);
        const std::uint32_t values[] = {
            screen_->white_pixel, 1,
            XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0,
                          screen_->width_in_pixels, screen_->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn_, window_);
        xcb_flush(conn_);
        // Mapped once the first Expose arrives; then it can take the focus.
        bool exposed = false;
        wait_events([&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7F) == XCB_EXPOSE) exposed = true;
            return exposed;
        });
        ASSERT_TRUE(exposed);
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }

    // Reads events until `count` key or button events have been recorded (or 10 s pass).
    std::vector<XEvent> take(std::size_t count) {
        wait_events([&](xcb_generic_event_t* e) {
            const int t = e->response_type & 0x7F;
            if (t >= 2 && t <= 5)
                events_.push_back({t, reinterpret_cast<xcb_key_press_event_t*>(e)->detail});
            return events_.size() >= count;
        });
        auto out = events_;
        events_.clear();
        return out;
    }
    // Everything recorded until a marker key event (the injector's KeyA press and release)
    // arrives: shows that nothing came before it.
    std::vector<XEvent> take_until_marker() {
        std::vector<XEvent> got;
        wait_events([&](xcb_generic_event_t* e) {
            const int t = e->response_type & 0x7F;
            if (t >= 2 && t <= 5)
                got.push_back({t, reinterpret_cast<xcb_key_press_event_t*>(e)->detail});
            return got.size() >= 2 && got.back() == XEvent{3, 38};
        });
        return got;
    }

    std::pair<int, int> pointer() {
        auto* r = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
        std::pair<int, int> at{r ? r->root_x : -1, r ? r->root_y : -1};
        free(r);
        return at;
    }

    std::vector<std::uint32_t> keymap_row(std::uint8_t keycode) {
        auto* r = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, keycode, 1),
                                                 nullptr);
        std::vector<std::uint32_t> row;
        if (!r) return row;
        const auto* syms = xcb_get_keyboard_mapping_keysyms(r);
        row.assign(syms, syms + r->keysyms_per_keycode);
        free(r);
        return row;
    }

    // Fills a rectangle of the root window with one pixel value.
    void fill_root(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                   std::uint32_t pixel) {
        const xcb_gcontext_t gc = xcb_generate_id(conn_);
        const std::uint32_t values[] = {pixel, 1};
        xcb_create_gc(conn_, gc, root_, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, values);
        const xcb_rectangle_t r{x, y, w, h};
        xcb_poly_fill_rectangle(conn_, root_, gc, 1, &r);
        xcb_free_gc(conn_, gc);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }

  private:
    template <class F>
    void wait_events(F&& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            xcb_generic_event_t* e = nullptr;
            while ((e = xcb_poll_for_event(conn_)) != nullptr) {
                const bool finished = done(e);
                free(e);
                if (finished) return;
            }
            pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
            ::poll(&p, 1, 100);
        }
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    std::vector<XEvent> events_;
};

}  // namespace klv::test
