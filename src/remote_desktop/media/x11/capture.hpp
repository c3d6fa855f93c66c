#pragma once
// The X11 side of screen sharing: the connection to the X server named by DISPLAY (XCB, no Xlib),
// the displays offered to a viewer (RandR monitors, else the root window) and the screen grabber
// that polls one display for changed frames (MIT-SHM when the server grants it, else GetImage).
// Nothing connects until a caller asks.
//
// Module klv_media_x11 (src/remote_desktop/media/x11/): the X11 side of screen sharing over XCB (no
// Xlib; no connection until a caller asks): `x11::connect`,
// `displays_on`/`arrange_displays`/`list_displays`, `check_visual`, `Capturer` and `X11Capturer`
// (MIT-SHM with the GetImage fallback, paced by `PollPacer` on an injected clock), `InputInjector`
// and `X11Injector` (XTEST fake input, the 149-row key table, text typed on a borrowed spare
// keycode), `HostDesktop`/`SystemDesktop`, and the process-wide clipboard (`ClipboardLayer`,
// `install_clipboard_layer`, `shell_clipboard`, which `startup::run` installs over the window's
// clipboard). It is a window module: it is linked into kelvantrim-desktop.so.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "remote_desktop/media/frame.hpp"
#include "remote_desktop/media/records.hpp"

namespace klv::remote_connect::media::x11 {

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, Disconnect>;

struct Connection {
    ConnectionPtr conn;
    xcb_window_t root = 0;
};

// The X server of DISPLAY, with the usual X authority, and its preferred screen's root.
Result<Connection> connect();
// A request's failure as a cause: the X error, or the connection's own error when it broke.
Error x_error(xcb_connection_t* conn, const xcb_generic_error_t* error);
// The connection's failure, when it has one.
std::optional<Error> connection_error(xcb_connection_t* conn);

// The displays of the screen whose root is `root`: primary first, then by x and y, numbered.
Result<std::vector<DisplayInfo>> displays_on(xcb_connection_t* conn, xcb_window_t root);
// The monitors found, in the server's order, as the display list: zero-sized ones dropped, sorted
// stably by (not primary, x, y), the first made primary when none is, numbered from 0 and named
// "Display N" or "Display N (monitor name)".
std::vector<DisplayInfo> arrange_displays(std::vector<DisplayInfo> monitors);
// connect, displays_on, close.
Result<std::vector<DisplayInfo>> list_displays();

// What a capture needs of the screen: depth 24 or 32 with a 32-bit pixmap format, least
// significant byte first. `bits_per_pixel` is empty when the setup lists no format for the depth.
Status check_visual(unsigned depth, std::optional<unsigned> bits_per_pixel, bool lsb_first);

// Keeps the poll interval of one capturer: 16 ms within a second of the last change, 100 ms after.
class PollPacer {
  public:
    explicit PollPacer(clock::Clock& clock);
    void grabbed(bool changed);
    std::optional<clock::Mono::time_point> next() const { return next_; }

    static constexpr std::chrono::milliseconds kFast{16};
    static constexpr std::chrono::milliseconds kSlow{100};
    static constexpr std::chrono::seconds kIdleAfter{1};

  private:
    clock::Clock& clock_;
    std::optional<clock::Mono::time_point> next_;
    clock::Mono::time_point last_change_;
};

class Capturer {
  public:
    virtual ~Capturer() = default;
    virtual const DisplayInfo& display() const = 0;
    // Waits about `timeout` at most for a changed picture: the new frame, nullptr when nothing
    // changed before the deadline, or an error.
    virtual Result<const Frame*> capture(std::chrono::milliseconds timeout) = 0;
    virtual const Frame* last_frame() const = 0;
    virtual std::string_view backend() const = 0;  // "x11-shm" or "x11"
};

class X11Capturer final : public Capturer {
  public:
    static Result<std::unique_ptr<X11Capturer>> open(std::uint32_t index,
                                                     clock::Clock& clock = clock::system());
    ~X11Capturer() override;
    X11Capturer(const X11Capturer&) = delete;
    X11Capturer& operator=(const X11Capturer&) = delete;

    const DisplayInfo& display() const override { return display_; }
    Result<const Frame*> capture(std::chrono::milliseconds timeout) override;
    const Frame* last_frame() const override { return has_last_ ? &last_ : nullptr; }
    std::string_view backend() const override { return shm_ ? "x11-shm" : "x11"; }
    // Grabs made so far, changed or not.
    std::uint64_t grabs() const { return grabs_; }

  private:
    struct Shm {
        void* address = nullptr;
        std::size_t size = 0;
        std::uint32_t segment = 0;  // the X id
    };
    X11Capturer(Connection c, DisplayInfo d, std::optional<Shm> shm, clock::Clock& clock);
    // The grabbed picture's bytes: in the segment, or in the GetImage reply kept in image_.
    Result<std::span<const std::uint8_t>> grab();
    struct FreeImage {
        void operator()(void* p) const { std::free(p); }
    };

    Connection conn_;
    DisplayInfo display_;
    std::optional<Shm> shm_;
    clock::Clock& clock_;
    Frame last_;
    Frame current_;
    PollPacer pacer_;
    bool has_last_ = false;
    std::uint64_t grabs_ = 0;
    std::unique_ptr<void, FreeImage> image_;
};

}  // namespace klv::remote_connect::media::x11
