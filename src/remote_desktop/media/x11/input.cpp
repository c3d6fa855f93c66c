#include "remote_desktop/media/x11/input.hpp"

#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/shell/clipboard.hpp"
#include "base/utf8.hpp"

namespace klv::remote_connect::media::x11 {

const std::array<KeyRow, 149> kKeyTable = {
    KeyRow{"KeyA", 30},
    KeyRow{"KeyB", 48},
    KeyRow{"KeyC", 46},
    KeyRow{"KeyD", 32},
    KeyRow{"KeyE", 18},
    KeyRow{"KeyF", 33},
    KeyRow{"KeyG", 34},
    KeyRow{"KeyH", 35},
    KeyRow{"KeyI", 23},
    KeyRow{"KeyJ", 36},
    KeyRow{"KeyK", 37},
    KeyRow{"KeyL", 38},
    KeyRow{"KeyM", 50},
    KeyRow{"KeyN", 49},
    KeyRow{"KeyO", 24},
    KeyRow{"KeyP", 25},
    KeyRow{"KeyQ", 16},
    KeyRow{"KeyR", 19},
    KeyRow{"KeyS", 31},
    KeyRow{"KeyT", 20},
    KeyRow{"KeyU", 22},
    KeyRow{"KeyV", 47},
    KeyRow{"KeyW", 17},
    KeyRow{"KeyX", 45},
    KeyRow{"KeyY", 21},
    KeyRow{"KeyZ", 44},
    KeyRow{"Digit1", 2},
    KeyRow{"Digit2", 3},
    KeyRow{"Digit3", 4},
    KeyRow{"Digit4", 5},
    KeyRow{"Digit5", 6},
    KeyRow{"Digit6", 7},
    KeyRow{"Digit7", 8},
    KeyRow{"Digit8", 9},
    KeyRow{"Digit9", 10},
    KeyRow{"Digit0", 11},
    KeyRow{"Enter", 28},
    KeyRow{"Escape", 1},
    KeyRow{"Backspace", 14},
    KeyRow{"Tab", 15},
    KeyRow{"Space", 57},
    KeyRow{"Minus", 12},
    KeyRow{"Equal", 13},
    KeyRow{"BracketLeft", 26},
    KeyRow{"BracketRight", 27},
    KeyRow{"Backslash", 43},
    KeyRow{"Semicolon", 39},
    KeyRow{"Quote", 40},
    KeyRow{"Backquote", 41},
    KeyRow{"Comma", 51},
    KeyRow{"Period", 52},
    KeyRow{"Slash", 53},
    KeyRow{"CapsLock", 58},
    KeyRow{"F1", 59},
    KeyRow{"F2", 60},
    KeyRow{"F3", 61},
    KeyRow{"F4", 62},
    KeyRow{"F5", 63},
    KeyRow{"F6", 64},
    KeyRow{"F7", 65},
    KeyRow{"F8", 66},
    KeyRow{"F9", 67},
    KeyRow{"F10", 68},
    KeyRow{"F11", 87},
    KeyRow{"F12", 88},
    KeyRow{"F13", 183},
    KeyRow{"F14", 184},
    KeyRow{"F15", 185},
    KeyRow{"F16", 186},
    KeyRow{"F17", 187},
    KeyRow{"F18", 188},
    KeyRow{"F19", 189},
    KeyRow{"F20", 190},
    KeyRow{"F21", 191},
    KeyRow{"F22", 192},
    KeyRow{"F23", 193},
    KeyRow{"F24", 194},
    KeyRow{"PrintScreen", 99},
    KeyRow{"ScrollLock", 70},
    KeyRow{"Pause", 119},
    KeyRow{"Insert", 110},
    KeyRow{"Home", 102},
    KeyRow{"PageUp", 104},
    KeyRow{"Delete", 111},
    KeyRow{"End", 107},
    KeyRow{"PageDown", 109},
    KeyRow{"ArrowRight", 106},
    KeyRow{"ArrowLeft", 105},
    KeyRow{"ArrowDown", 108},
    KeyRow{"ArrowUp", 103},
    KeyRow{"NumLock", 69},
    KeyRow{"NumpadDivide", 98},
    KeyRow{"NumpadMultiply", 55},
    KeyRow{"NumpadSubtract", 74},
    KeyRow{"NumpadAdd", 78},
    KeyRow{"NumpadEnter", 96},
    KeyRow{"Numpad1", 79},
    KeyRow{"Numpad2", 80},
    KeyRow{"Numpad3", 81},
    KeyRow{"Numpad4", 75},
    KeyRow{"Numpad5", 76},
    KeyRow{"Numpad6", 77},
    KeyRow{"Numpad7", 71},
    KeyRow{"Numpad8", 72},
    KeyRow{"Numpad9", 73},
    KeyRow{"Numpad0", 82},
    KeyRow{"NumpadDecimal", 83},
    KeyRow{"NumpadEqual", 117},
    KeyRow{"NumpadComma", 121},
    KeyRow{"NumpadClear", 0},
    KeyRow{"IntlBackslash", 86},
    KeyRow{"IntlRo", 89},
    KeyRow{"IntlYen", 124},
    KeyRow{"KanaMode", 93},
    KeyRow{"Convert", 92},
    KeyRow{"NonConvert", 94},
    KeyRow{"Lang1", 122},
    KeyRow{"Lang2", 123},
    KeyRow{"ControlLeft", 29},
    KeyRow{"ShiftLeft", 42},
    KeyRow{"AltLeft", 56},
    KeyRow{"MetaLeft", 125},
    KeyRow{"ControlRight", 97},
    KeyRow{"ShiftRight", 54},
    KeyRow{"AltRight", 100},
    KeyRow{"MetaRight", 126},
    KeyRow{"ContextMenu", 127},
    KeyRow{"Fn", 464},
    KeyRow{"AudioVolumeMute", 113},
    KeyRow{"AudioVolumeDown", 114},
    KeyRow{"AudioVolumeUp", 115},
    KeyRow{"MediaTrackNext", 163},
    KeyRow{"MediaPlayPause", 164},
    KeyRow{"MediaTrackPrevious", 165},
    KeyRow{"MediaStop", 166},
    KeyRow{"MediaSelect", 226},
    KeyRow{"LaunchMail", 155},
    KeyRow{"LaunchApp1", 157},
    KeyRow{"LaunchApp2", 140},
    KeyRow{"BrowserSearch", 217},
    KeyRow{"BrowserHome", 172},
    KeyRow{"BrowserBack", 158},
    KeyRow{"BrowserForward", 159},
    KeyRow{"BrowserStop", 128},
    KeyRow{"BrowserRefresh", 173},
    KeyRow{"BrowserFavorites", 156},
    KeyRow{"Power", 116},
    KeyRow{"Sleep", 142},
    KeyRow{"WakeUp", 143},
};

namespace {

template <class T>
struct FreeReply {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

constexpr std::uint8_t kKeyPress = 2;
constexpr std::uint8_t kKeyRelease = 3;
constexpr std::uint8_t kButtonPress = 4;
constexpr std::uint8_t kButtonRelease = 5;
constexpr std::uint8_t kMotion = 6;
constexpr std::int64_t kClick = 120;
constexpr std::int64_t kMostClicks = 50;

// The Unicode scalar values of UTF-8 text (the writer's text is valid; a broken byte is U+FFFD).
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    const std::string valid = utf8::to_lossy(text);
    for (std::size_t i = 0; i < valid.size();) {
        const auto b = static_cast<unsigned char>(valid[i]);
        int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len; ++k)
            c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        out.push_back(c);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

}  // namespace

std::optional<std::uint8_t> keycode_for(std::string_view code) {
    for (const auto& row : kKeyTable) {
        if (row.code != code) continue;
        if (row.event == 0 || row.event + 8 > 255) return std::nullopt;
        return static_cast<std::uint8_t>(row.event + 8);
    }
    return std::nullopt;
}

std::uint8_t button_number(MouseButton button) {
    switch (button) {
        case MouseButton::left:
            return 1;
        case MouseButton::middle:
            return 2;
        case MouseButton::right:
            return 3;
        case MouseButton::back:
            return 8;
        case MouseButton::forward:
            return 9;
    }
    return 1;
}

Result<std::unique_ptr<X11Injector>> X11Injector::make() {
    auto c = connect();
    if (!c) return std::unexpected(c.error());
    xcb_connection_t* conn = c->conn.get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_test_id);
    if (ext == nullptr || !ext->present) {
        if (auto broken = connection_error(conn))
            return std::unexpected(broken->context("the X server lacks the XTEST extension"));
        return fail("the X server lacks the XTEST extension");
    }
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_test_get_version_reply_t> version(
        xcb_test_get_version_reply(conn, xcb_test_get_version(conn, 2, 2), &error));
    Reply<xcb_generic_error_t> owner(error);
    if (!version)
        return std::unexpected(
            x_error(conn, error).context("the X server lacks the XTEST extension"));
    return std::unique_ptr<X11Injector>(new X11Injector(std::move(*c)));
}

X11Injector::~X11Injector() {
    release_all();
    // The server takes fake input into its event queue; a connection that closes right after
    // can lose a release still waiting there, which leaves a button held on this desktop. A
    // round trip lets the queue drain first.
    (void)round_trip();
}

void X11Injector::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(conn_.conn.get(), type, detail, XCB_CURRENT_TIME, conn_.root, x, y, 0);
}

void X11Injector::move_to(const DisplayInfo& d, std::int32_t x, std::int32_t y) {
    const std::int64_t max_x = d.width == 0 ? 0 : static_cast<std::int64_t>(d.width) - 1;
    const std::int64_t max_y = d.height == 0 ? 0 : static_cast<std::int64_t>(d.height) - 1;
    const std::int64_t rx = std::clamp<std::int64_t>(x, 0, max_x) + d.x;
    const std::int64_t ry = std::clamp<std::int64_t>(y, 0, max_y) + d.y;
    fake(kMotion, 0, static_cast<std::int16_t>(rx), static_cast<std::int16_t>(ry));
}

void X11Injector::click(std::uint8_t button) {
    fake(kButtonPress, button);
    fake(kButtonRelease, button);
}

void X11Injector::wheel(std::int32_t dx, std::int32_t dy) {
    // Added in 64 bits: a viewer's amounts can reach the 32-bit limits together with the rest.
    const std::int64_t total_y = static_cast<std::int64_t>(wheel_rest_y_) + dy;
    const std::int64_t total_x = static_cast<std::int64_t>(wheel_rest_x_) + dx;
    const std::int64_t clicks_y = std::min(std::abs(total_y / kClick), kMostClicks);
    const std::int64_t clicks_x = std::min(std::abs(total_x / kClick), kMostClicks);
    const std::uint8_t button_y = total_y >= kClick ? 4 : 5;
    const std::uint8_t button_x = total_x >= kClick ? 7 : 6;
    wheel_rest_y_ = static_cast<std::int32_t>(total_y % kClick);
    wheel_rest_x_ = static_cast<std::int32_t>(total_x % kClick);
    for (std::int64_t i = 0; i < clicks_y; ++i)
        click(button_y);
    for (std::int64_t i = 0; i < clicks_x; ++i)
        click(button_x);
}

Status X11Injector::round_trip() {
    xcb_connection_t* conn = conn_.conn.get();
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), &error));
    Reply<xcb_generic_error_t> owner(error);
    if (!focus) return std::unexpected(x_error(conn, error).context("GetInputFocus"));
    return {};
}

Status X11Injector::type_char(char32_t c) {
    xcb_connection_t* conn = conn_.conn.get();
    if (!spare_found_) {
        const xcb_setup_t* setup = xcb_get_setup(conn);
        const std::uint8_t first = setup->min_keycode;
        const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
            conn, xcb_get_keyboard_mapping(conn, first, count), &error));
        Reply<xcb_generic_error_t> owner(error);
        if (!map) return std::unexpected(x_error(conn, error).context("GetKeyboardMapping"));
        const unsigned per = std::max<unsigned>(1, map->keysyms_per_keycode);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
        const auto total =
            static_cast<unsigned>(xcb_get_keyboard_mapping_keysyms_length(map.get()));
        const unsigned codes = std::min<unsigned>(count, total / per);
        for (unsigned k = codes; k-- > 0;) {
            bool empty = true;
            for (unsigned s = 0; s < per && empty; ++s)
                empty = syms[k * per + s] == 0;
            if (empty) {
                spare_found_ = true;
                spare_keycode_ = static_cast<std::uint8_t>(first + k);
                keysyms_per_keycode_ = static_cast<std::uint8_t>(per);
                break;
            }
        }
        if (!spare_found_) return fail("no free keycode to type text with");
    }
    const xcb_keysym_t sym = (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)
                                 ? static_cast<xcb_keysym_t>(c)
                                 : 0x01000000U + static_cast<xcb_keysym_t>(c);
    std::vector<xcb_keysym_t> row(keysyms_per_keycode_, sym);
    xcb_change_keyboard_mapping(conn, 1, spare_keycode_, keysyms_per_keycode_, row.data());
    spare_dirty_ = true;
    if (auto s = round_trip(); !s) return s;
    // The server must have applied the mapping before the key goes down.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    fake(kKeyPress, spare_keycode_);
    fake(kKeyRelease, spare_keycode_);
    return round_trip();
}

void X11Injector::restore_spare() {
    if (!spare_found_ || !spare_dirty_) return;
    std::vector<xcb_keysym_t> row(keysyms_per_keycode_, 0);
    xcb_change_keyboard_mapping(conn_.conn.get(), 1, spare_keycode_, keysyms_per_keycode_,
                                row.data());
    xcb_flush(conn_.conn.get());
    spare_dirty_ = false;
}

void X11Injector::release_all() {
    const auto keys = std::exchange(keys_down_, {});
    for (auto k : keys)
        fake(kKeyRelease, k);
    const auto buttons = std::exchange(buttons_down_, {});
    for (auto b : buttons)
        fake(kButtonRelease, b);
    restore_spare();
}

Status X11Injector::inject(const DisplayInfo& display, const InputEvent& event) {
    xcb_connection_t* conn = conn_.conn.get();
    if (auto broken = connection_error(conn)) return std::unexpected(*broken);
    Status result;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, MouseMove>) {
                move_to(display, e.x, e.y);
            } else if constexpr (std::is_same_v<E, MouseButtonEvent>) {
                move_to(display, e.x, e.y);
                const std::uint8_t b = button_number(e.button);
                if (e.down) {
                    fake(kButtonPress, b);
                    buttons_down_.insert(b);
                } else {
                    fake(kButtonRelease, b);
                    buttons_down_.erase(b);
                }
            } else if constexpr (std::is_same_v<E, Wheel>) {
                wheel(e.dx, e.dy);
            } else if constexpr (std::is_same_v<E, Key>) {
                const auto code = keycode_for(e.code);
                if (!code) return;
                if (e.down) {
                    fake(kKeyPress, *code);
                    keys_down_.insert(*code);
                } else {
                    fake(kKeyRelease, *code);
                    keys_down_.erase(*code);
                }
            } else if constexpr (std::is_same_v<E, Text>) {
                for (char32_t c : scalars(e.text)) {
                    result = type_char(c);
                    if (!result) return;
                }
            } else {
                release_all();
            }
        },
        event);
    if (!result) return result;
    if (xcb_flush(conn) <= 0 || connection_error(conn)) {
        if (auto broken = connection_error(conn)) return std::unexpected(*broken);
    }
    return {};
}

// ---- the clipboard ---------------------------------------------------------------------------

namespace {

struct Clipboard {
    std::mutex mutex;  // held for the whole of every clipboard call
    std::shared_ptr<ClipboardLayer> handle;
};
Clipboard& clipboard() {
    static Clipboard c;
    return c;
}

std::mutex& layer_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<ClipboardLayer>& installed_layer() {
    static std::shared_ptr<ClipboardLayer> layer;
    return layer;
}

// With the clipboard mutex held: the handle, made on first use.
Result<ClipboardLayer*> handle_locked(Clipboard& c) {
    if (!c.handle) {
        std::lock_guard lock(layer_mutex());
        c.handle = installed_layer();
    }
    if (!c.handle)
        return fail("open clipboard: the desktop clipboard is not available in this process");
    return c.handle.get();
}

class ShellClipboard final : public ClipboardLayer {
  public:
    explicit ShellClipboard(shell::App& app) : app_(app) {}
    Result<std::string> read_text() override {
        auto text = shell::clipboard::read_text(app_);
        if (!text) return std::unexpected(text.error());
        return text->value_or(std::string());
    }
    Status write_text(const std::string& text) override {
        return shell::clipboard::write_text(app_, text);
    }

  private:
    shell::App& app_;
};

}  // namespace

void install_clipboard_layer(std::shared_ptr<ClipboardLayer> layer) {
    std::lock_guard lock(layer_mutex());
    installed_layer() = std::move(layer);
}

std::shared_ptr<ClipboardLayer> shell_clipboard(shell::App& app) {
    return std::make_shared<ShellClipboard>(app);
}

Result<std::string> SystemDesktop::clipboard_text() {
    Clipboard& c = clipboard();
    std::lock_guard lock(c.mutex);
    auto layer = handle_locked(c);
    if (!layer) return std::unexpected(layer.error());
    auto text = (*layer)->read_text();
    if (!text) return fail("read clipboard: " + text.error().display());
    return text;
}

Status SystemDesktop::set_clipboard_text(const std::string& text) {
    Clipboard& c = clipboard();
    std::lock_guard lock(c.mutex);
    auto layer = handle_locked(c);
    if (!layer) return std::unexpected(layer.error());
    auto written = (*layer)->write_text(text);
    if (!written) return fail("write clipboard: " + written.error().display());
    return {};
}

Result<std::unique_ptr<InputInjector>> SystemDesktop::injector() {
    auto made = X11Injector::make();
    if (!made) return std::unexpected(made.error());
    return std::unique_ptr<InputInjector>(std::move(*made));
}

namespace testing {
void reset_clipboard() {
    Clipboard& c = clipboard();
    std::lock_guard lock(c.mutex);
    c.handle.reset();
    install_clipboard_layer(nullptr);
}
}  // namespace testing

}  // namespace klv::remote_connect::media::x11
