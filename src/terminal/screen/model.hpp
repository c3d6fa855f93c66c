#pragma once
// The terminal screen model behind a registry entry: our own grid of character cells for the
// normal and the alternate screen, driven by libvterm's state layer (its parser, cursor, modes,
// scroll regions and character sets). libvterm's screen layer is not used: it moves the whole
// grid on every scroll, while a full-screen scroll here only turns a ring of rows. The model
// scans the output before libvterm: it drops the attribute (SGR) sequences it has no use for and
// writes runs of plain ASCII into the grid itself, leaving libvterm the cursor move over them.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace klv::terminal::screen {

// One character cell: a character with up to two combining marks, or nothing.
struct ScreenCell {
    std::array<char32_t, 3> chars{};  // chars[0] == 0: an empty cell
    std::uint8_t flags = 0;
    static constexpr std::uint8_t kWide = 1;        // a double-width character
    static constexpr std::uint8_t kSecondHalf = 2;  // the column after a wide character

    bool empty() const { return chars[0] == 0; }
};

// Where the cursor stands, counted from 0 at the top left of the shown screen.
struct ScreenCursor {
    std::uint16_t row = 0;
    std::uint16_t col = 0;
    bool operator==(const ScreenCursor&) const = default;
};

struct ScreenRow {
    std::vector<ScreenCell> cells;
    std::uint16_t used = 0;  // every cell from this column on is empty
    bool wrapped = false;    // its text continues on the next row
};

// The terminal emulation behind an entry: it interprets what the terminal prints (keeping an
// unfinished escape or UTF-8 sequence for the next call itself) on a normal and an alternate
// screen of the same size.
class ScreenModel {
  public:
    virtual ~ScreenModel() = default;
    virtual void process(std::string_view bytes) = 0;
    // Sets both screens to the size; each dimension is at least 1.
    virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
    virtual std::uint16_t cols() const = 0;
    virtual std::uint16_t rows() const = 0;
    // Whether the alternate screen is shown.
    virtual bool alternate_active() const = 0;
    // The visible rows of the shown screen, top to bottom.
    virtual const ScreenRow& row(std::uint16_t index) const = 0;
    // Whether the cursor keys are in application mode (DECCKM set).
    virtual bool application_cursor() = 0;
    virtual ScreenCursor cursor() const = 0;
};

// The libvterm-driven model of max(cols, 1) by max(rows, 1). The scrollback is not kept: no
// reader needs it, and the recent text holds what scrolled away.
std::unique_ptr<ScreenModel> make_screen_model(std::uint16_t cols, std::uint16_t rows);

}  // namespace klv::terminal::screen
