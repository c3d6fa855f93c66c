#pragma once
// The viewer's control of this desktop: its input events replayed as XTEST fake input on a
// connection of their own (text typed through a borrowed spare keycode, whatever the keyboard
// layout), and the desktop clipboard's text, read and replaced through the clipboard layer that
// the process installs (the window shell's, at start-up).

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "remote_desktop/media/records.hpp"
#include "remote_desktop/media/x11/capture.hpp"

namespace klv::shell {
class App;
}

namespace klv::remote_connect::media::x11 {

// A key's code name as the viewer sends it and its Linux input event code; the X keycode is the
// code plus 8. A code of 0 has no key.
struct KeyRow {
    std::string_view code;
    std::uint16_t event;
};
extern const std::array<KeyRow, 149> kKeyTable;
// The X keycode of a key code name, nothing for names without one (unknown, no event code, or a
// keycode above 255).
std::optional<std::uint8_t> keycode_for(std::string_view code);

// X pointer buttons.
std::uint8_t button_number(MouseButton button);

class InputInjector {
  public:
    virtual ~InputInjector() = default;
    // `event`'s positions are relative to `display`, the display being shared.
    virtual Status inject(const DisplayInfo& display, const InputEvent& event) = 0;
};

class X11Injector final : public InputInjector {
  public:
    static Result<std::unique_ptr<X11Injector>> make();
    // Lets go of every key and button still held and clears the borrowed keycode.
    ~X11Injector() override;
    X11Injector(const X11Injector&) = delete;
    X11Injector& operator=(const X11Injector&) = delete;

    Status inject(const DisplayInfo& display, const InputEvent& event) override;

    struct Held {
        std::set<std::uint8_t> keys;
        std::set<std::uint8_t> buttons;
        std::int32_t wheel_rest_x = 0;
        std::int32_t wheel_rest_y = 0;
        std::optional<std::uint8_t> spare;
    };
    Held testing_state() const {
        return {keys_down_, buttons_down_, wheel_rest_x_, wheel_rest_y_,
                spare_found_ ? std::optional(spare_keycode_) : std::nullopt};
    }

  private:
    explicit X11Injector(Connection c) : conn_(std::move(c)) {}
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
    void move_to(const DisplayInfo& d, std::int32_t x, std::int32_t y);
    void click(std::uint8_t button);
    void wheel(std::int32_t dx, std::int32_t dy);
    Status type_char(char32_t c);
    Status round_trip();
    void restore_spare();
    void release_all();

    Connection conn_;
    std::set<std::uint8_t> keys_down_;
    std::set<std::uint8_t> buttons_down_;
    std::int32_t wheel_rest_x_ = 0;
    std::int32_t wheel_rest_y_ = 0;
    bool spare_found_ = false;
    std::uint8_t spare_keycode_ = 0;
    std::uint8_t keysyms_per_keycode_ = 0;
    bool spare_dirty_ = false;
};

// The desktop clipboard's text, as the process can reach it.
class ClipboardLayer {
  public:
    virtual ~ClipboardLayer() = default;
    virtual Result<std::string> read_text() = 0;
    virtual Status write_text(const std::string& text) = 0;
};
// Installs the layer clipboard calls use from now on (once per process; a later call replaces it
// for calls that have not yet made their handle).
void install_clipboard_layer(std::shared_ptr<ClipboardLayer> layer);
// The layer over the window shell's clipboard on `app`: its calls run on the window's loop.
std::shared_ptr<ClipboardLayer> shell_clipboard(shell::App& app);

class HostDesktop {
  public:
    virtual ~HostDesktop() = default;
    virtual Result<std::string> clipboard_text() = 0;
    virtual Status set_clipboard_text(const std::string& text) = 0;
    virtual Result<std::unique_ptr<InputInjector>> injector() = 0;
};

// This computer's desktop. Every clipboard call of the process takes one mutex for its whole run.
class SystemDesktop final : public HostDesktop {
  public:
    Result<std::string> clipboard_text() override;
    Status set_clipboard_text(const std::string& text) override;
    Result<std::unique_ptr<InputInjector>> injector() override;
};

namespace testing {
// Forgets the installed layer and the handle made from it.
void reset_clipboard();
}  // namespace testing

}  // namespace klv::remote_connect::media::x11
