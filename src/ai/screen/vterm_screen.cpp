#include <vterm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "ai/screen/model.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/panic.hpp"
#include "base/system_library.hpp"

namespace klv::ai_control::screen {
namespace {

// libvterm is opened on first use (base/system_library.hpp): only the window's terminals keep a
// screen model, and the command line, the askpass helper and the relay start without it.
struct Vterm {
    decltype(&::vterm_new) new_;
    decltype(&::vterm_free) free;
    decltype(&::vterm_set_utf8) set_utf8;
    decltype(&::vterm_obtain_state) obtain_state;
    decltype(&::vterm_state_set_callbacks) state_set_callbacks;
    decltype(&::vterm_state_reset) state_reset;
    decltype(&::vterm_state_get_cursorpos) state_get_cursorpos;
    decltype(&::vterm_input_write) input_write;
    decltype(&::vterm_output_read) output_read;
    decltype(&::vterm_set_size) set_size;
    decltype(&::vterm_keyboard_key) keyboard_key;
};

const Result<Vterm>& vterm_library() {
    static const Result<Vterm> loaded = [] -> Result<Vterm> {
        void* h = KLV_TRY(system_library::open(KLV_LIBVTERM_SONAME));
        Vterm v{};
        KLV_TRY(system_library::bind(h, "vterm_new", v.new_));
        KLV_TRY(system_library::bind(h, "vterm_free", v.free));
        KLV_TRY(system_library::bind(h, "vterm_set_utf8", v.set_utf8));
        KLV_TRY(system_library::bind(h, "vterm_obtain_state", v.obtain_state));
        KLV_TRY(system_library::bind(h, "vterm_state_set_callbacks", v.state_set_callbacks));
        KLV_TRY(system_library::bind(h, "vterm_state_reset", v.state_reset));
        KLV_TRY(system_library::bind(h, "vterm_state_get_cursorpos", v.state_get_cursorpos));
        KLV_TRY(system_library::bind(h, "vterm_input_write", v.input_write));
        KLV_TRY(system_library::bind(h, "vterm_output_read", v.output_read));
        KLV_TRY(system_library::bind(h, "vterm_set_size", v.set_size));
        KLV_TRY(system_library::bind(h, "vterm_keyboard_key", v.keyboard_key));
        return v;
    }();
    return loaded;
}

// Cells are blanked with memset: an empty cell is all zero bytes.
static_assert(std::is_trivially_copyable_v<ScreenCell>);

// One screen: its rows as a ring, so that scrolling the whole screen turns the ring instead of
// moving every row.
class Grid {
  public:
    void resize(int rows, int cols, int drop_top) {
        std::vector<ScreenRow> out(static_cast<std::size_t>(rows));
        for (int r = 0; r < rows; ++r) {
            ScreenRow& row = out[static_cast<std::size_t>(r)];
            const int from = r + drop_top;
            if (from < rows_) row = std::move(at(from));
            row.cells.resize(static_cast<std::size_t>(cols));
            row.used = static_cast<std::uint16_t>(std::min<int>(row.used, cols));
            if (from >= rows_) row.wrapped = false;
        }
        rows_ = rows;
        cols_ = cols;
        ring_ = std::move(out);
        top_ = 0;
        // A wide character cut in half by the new width goes.
        for (auto& row : ring_)
            if (!row.cells.empty() && (row.cells.back().flags & ScreenCell::kWide))
                row.cells.back() = ScreenCell{};
    }

    ScreenRow& at(int row) { return ring_[index(row)]; }
    const ScreenRow& at(int row) const { return ring_[index(row)]; }

    void clear() {
        for (auto& row : ring_) {
            blank(row, 0, row.used);
            row.used = 0;
            row.wrapped = false;
        }
    }

    void erase(const VTermRect& rect) {
        for (int r = std::max(rect.start_row, 0); r < std::min(rect.end_row, rows_); ++r) {
            ScreenRow& row = at(r);
            const int from = std::max(rect.start_col, 0);
            const int to = std::min(rect.end_col, cols_);
            // Only the columns in use hold anything: a scroll blanks a short line cheaply.
            if (from < row.used) {
                blank(row, from, std::min<int>(to, row.used));
                if (to >= row.used) row.used = static_cast<std::uint16_t>(from);
            }
            if (to >= cols_) row.wrapped = false;
        }
    }

    // Whole rows of [top, bottom) move up by `by` rows (down when negative); the rows that come
    // in are blank.
    void scroll_rows(int top, int bottom, int by) {
        const int span = bottom - top;
        if (std::abs(by) >= span) {
            erase({top, bottom, 0, cols_});
            return;
        }
        if (top == 0 && bottom == rows_) {
            top_ = (top_ + by + rows_) % rows_;
            if (by > 0)
                erase({rows_ - by, rows_, 0, cols_});
            else
                erase({0, -by, 0, cols_});
            return;
        }
        std::vector<ScreenRow> region;
        region.reserve(static_cast<std::size_t>(span));
        for (int r = top; r < bottom; ++r)
            region.push_back(std::move(at(r)));
        const int shift = by > 0 ? by : span + by;
        std::rotate(region.begin(), region.begin() + shift, region.end());
        for (int r = top; r < bottom; ++r)
            at(r) = std::move(region[static_cast<std::size_t>(r - top)]);
        if (by > 0)
            erase({bottom - by, bottom, 0, cols_});
        else
            erase({top, top - by, 0, cols_});
    }

    void move_rect(const VTermRect& dest, const VTermRect& src) {
        const int height = src.end_row - src.start_row;
        const int width = src.end_col - src.start_col;
        std::vector<ScreenCell> copy(static_cast<std::size_t>(std::max(height * width, 0)));
        std::vector<bool> wrapped(static_cast<std::size_t>(std::max(height, 0)));
        for (int r = 0; r < height; ++r) {
            const ScreenRow& row = at(src.start_row + r);
            wrapped[static_cast<std::size_t>(r)] = row.wrapped;
            for (int c = 0; c < width; ++c)
                copy[static_cast<std::size_t>(r * width + c)] =
                    row.cells[static_cast<std::size_t>(src.start_col + c)];
        }
        const bool whole_rows = width == cols_;
        for (int r = 0; r < height; ++r) {
            ScreenRow& row = at(dest.start_row + r);
            for (int c = 0; c < width; ++c)
                row.cells[static_cast<std::size_t>(dest.start_col + c)] =
                    copy[static_cast<std::size_t>(r * width + c)];
            if (whole_rows) row.wrapped = wrapped[static_cast<std::size_t>(r)];
            row.used = static_cast<std::uint16_t>(std::max<int>(row.used, dest.start_col + width));
        }
    }

  private:
    std::size_t index(int row) const {
        int i = top_ + row;
        if (i >= rows_) i -= rows_;
        return static_cast<std::size_t>(i);
    }
    static void blank(ScreenRow& row, int from, int to) {
        if (to > from)
            std::memset(static_cast<void*>(row.cells.data() + from), 0,
                        static_cast<std::size_t>(to - from) * sizeof(ScreenCell));
    }

    std::vector<ScreenRow> ring_;
    int top_ = 0;
    int rows_ = 0;
    int cols_ = 0;
};

class VtermScreen final : public ScreenModel {
  public:
    VtermScreen(const Vterm& library, std::uint16_t cols, std::uint16_t rows)
        : vt(library), rows_(std::max<int>(rows, 1)), cols_(std::max<int>(cols, 1)) {
        normal_.resize(rows_, cols_, 0);
        alternate_.resize(rows_, cols_, 0);
        vt_ = vt.new_(rows_, cols_);
        if (vt_ == nullptr) klv::panic("out of memory for a terminal screen");
        vt.set_utf8(vt_, 1);
        state_ = vt.obtain_state(vt_);
        static const VTermStateCallbacks callbacks = {
            .putglyph = &VtermScreen::on_putglyph,
            .movecursor = &VtermScreen::on_movecursor,
            .scrollrect = &VtermScreen::on_scrollrect,
            .moverect = &VtermScreen::on_moverect,
            .erase = &VtermScreen::on_erase,
            .initpen = nullptr,
            .setpenattr = nullptr,
            .settermprop = &VtermScreen::on_settermprop,
            .bell = nullptr,
            .resize = &VtermScreen::on_resize,
            .setlineinfo = nullptr,
        };
        vt.state_set_callbacks(state_, &callbacks, this);
        vt.state_reset(state_, 1);
    }
    ~VtermScreen() override { vt.free(vt_); }
    VtermScreen(const VtermScreen&) = delete;
    VtermScreen& operator=(const VtermScreen&) = delete;

    void process(std::string_view bytes) override {
        if (!bytes.empty()) vt.input_write(vt_, bytes.data(), bytes.size());
        drop_replies();
    }

    void resize(std::uint16_t cols, std::uint16_t rows) override {
        vt.set_size(vt_, std::max<int>(rows, 1), std::max<int>(cols, 1));
        drop_replies();
    }

    std::uint16_t cols() const override { return size_cols_.load(std::memory_order_relaxed); }
    std::uint16_t rows() const override { return size_rows_.load(std::memory_order_relaxed); }
    bool alternate_active() const override { return alternate_on_; }
    const ScreenRow& row(std::uint16_t index) const override { return shown().at(index); }

    bool application_cursor() override {
        drop_replies();
        vt.keyboard_key(vt_, VTERM_KEY_UP, VTERM_MOD_NONE);
        char out[16];
        const std::size_t n = vt.output_read(vt_, out, sizeof out);
        drop_replies();
        return std::string_view(out, n) == "\x1BOA";
    }

  private:
    Grid& shown() { return alternate_on_ ? alternate_ : normal_; }
    const Grid& shown() const { return alternate_on_ ? alternate_ : normal_; }

    // libvterm answers terminal queries (device attributes, cursor reports) into its output
    // buffer. The page's terminal answers the remote, so these replies are read out and dropped,
    // before the buffer could fill.
    void drop_replies() {
        char sink[256];
        while (vt.output_read(vt_, sink, sizeof sink) > 0) {
        }
    }

    static VtermScreen& self(void* user) { return *static_cast<VtermScreen*>(user); }

    static int on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
        VtermScreen& s = self(user);
        if (pos.row < 0 || pos.row >= s.rows_ || pos.col < 0 || pos.col >= s.cols_) return 1;
        Grid& grid = s.shown();
        // An autowrap moves on to the next row with no cursor report between the two glyphs.
        if (s.pending_ && pos.col == 0 && pos.row == s.pending_row_ + 1)
            grid.at(s.pending_row_).wrapped = true;
        ScreenRow& row = grid.at(pos.row);
        ScreenCell& cell = row.cells[static_cast<std::size_t>(pos.col)];
        // Writing over one half of a wide character removes the other half.
        if (cell.flags & ScreenCell::kSecondHalf && pos.col > 0)
            row.cells[static_cast<std::size_t>(pos.col - 1)] = ScreenCell{};
        cell = ScreenCell{};
        for (std::size_t i = 0; i < cell.chars.size() && info->chars[i] != 0; ++i)
            cell.chars[i] = info->chars[i];
        const int width = std::max(info->width, 1);
        if (width > 1 && pos.col + 1 < s.cols_) {
            cell.flags = ScreenCell::kWide;
            row.cells[static_cast<std::size_t>(pos.col + 1)] =
                ScreenCell{.chars = {}, .flags = ScreenCell::kSecondHalf};
        } else if (pos.col + 1 < s.cols_ && row.cells[static_cast<std::size_t>(pos.col + 1)].flags &
                                                ScreenCell::kSecondHalf) {
            row.cells[static_cast<std::size_t>(pos.col + 1)] = ScreenCell{};
        }
        row.used =
            static_cast<std::uint16_t>(std::max<int>(row.used, std::min(pos.col + width, s.cols_)));
        s.pending_ = true;
        s.pending_row_ = pos.row;
        s.pending_col_ = std::min(pos.col + width, s.cols_ - 1);
        return 1;
    }

    static int on_movecursor(VTermPos pos, VTermPos, int, void* user) {
        VtermScreen& s = self(user);
        // After the last glyph of a row the cursor stands on its last column, waiting to wrap.
        if (!(s.pending_ && pos.row == s.pending_row_ && pos.col == s.pending_col_ &&
              pos.col == s.cols_ - 1))
            s.pending_ = false;
        return 1;
    }

    static int on_scrollrect(VTermRect rect, int downward, int rightward, void* user) {
        VtermScreen& s = self(user);
        if (rightward != 0 || rect.start_col != 0 || rect.end_col != s.cols_)
            return 0;  // libvterm moves and erases the rectangle itself
        s.shown().scroll_rows(rect.start_row, rect.end_row, downward);
        if (s.pending_ && s.pending_row_ >= rect.start_row && s.pending_row_ < rect.end_row) {
            s.pending_row_ -= downward;
            if (s.pending_row_ < rect.start_row || s.pending_row_ >= rect.end_row)
                s.pending_ = false;
        }
        return 1;
    }

    static int on_moverect(VTermRect dest, VTermRect src, void* user) {
        self(user).shown().move_rect(dest, src);
        return 1;
    }

    static int on_erase(VTermRect rect, int, void* user) {
        self(user).shown().erase(rect);
        return 1;
    }

    static int on_settermprop(VTermProp prop, VTermValue* value, void* user) {
        VtermScreen& s = self(user);
        if (prop == VTERM_PROP_ALTSCREEN) {
            const bool on = value->boolean != 0;
            // Entering the alternate screen clears it, as a terminal's screen layer does.
            if (on && !s.alternate_on_) s.alternate_.clear();
            s.alternate_on_ = on;
            s.pending_ = false;
        }
        return 1;
    }

    static int on_resize(int rows, int cols, VTermPos* delta, void* user) {
        VtermScreen& s = self(user);
        // When the screen gets shorter than the cursor's row, rows go at the top so that the
        // cursor's line stays in view.
        VTermPos cursor;
        s.vt.state_get_cursorpos(s.state_, &cursor);
        const int drop = std::max(0, cursor.row - (rows - 1));
        s.normal_.resize(rows, cols, s.alternate_on_ ? 0 : drop);
        s.alternate_.resize(rows, cols, s.alternate_on_ ? drop : 0);
        if (delta != nullptr) delta->row = -drop;
        s.rows_ = rows;
        s.cols_ = cols;
        s.size_rows_.store(static_cast<std::uint16_t>(rows), std::memory_order_relaxed);
        s.size_cols_.store(static_cast<std::uint16_t>(cols), std::memory_order_relaxed);
        s.pending_ = false;
        return 1;
    }

    const Vterm& vt;
    VTerm* vt_ = nullptr;
    VTermState* state_ = nullptr;
    int rows_;
    int cols_;
    // The size as the listing reads it, under the entry's own lock only, while another thread may
    // be interpreting output.
    std::atomic<std::uint16_t> size_rows_{static_cast<std::uint16_t>(rows_)};
    std::atomic<std::uint16_t> size_cols_{static_cast<std::uint16_t>(cols_)};
    Grid normal_;
    Grid alternate_;
    bool alternate_on_ = false;
    // The row of the last glyph while no cursor move was reported after it: a glyph at column 0
    // of the row below then continues that row.
    bool pending_ = false;
    int pending_row_ = 0;
    int pending_col_ = 0;
};

// Where libvterm cannot be opened: the screen keeps its size and shows nothing, so a terminal
// still opens; the cause is in the log once.
class BlankScreen final : public ScreenModel {
  public:
    BlankScreen(std::uint16_t cols, std::uint16_t rows) { resize(cols, rows); }
    void process(std::string_view) override {}
    void resize(std::uint16_t cols, std::uint16_t rows) override {
        rows_ = std::max<int>(rows, 1);
        cols_ = std::max<int>(cols, 1);
        grid_.resize(rows_, cols_, 0);
    }
    std::uint16_t cols() const override { return static_cast<std::uint16_t>(cols_); }
    std::uint16_t rows() const override { return static_cast<std::uint16_t>(rows_); }
    bool alternate_active() const override { return false; }
    const ScreenRow& row(std::uint16_t index) const override { return grid_.at(index); }
    bool application_cursor() override { return false; }

  private:
    Grid grid_;
    int rows_ = 1;
    int cols_ = 1;
};

}  // namespace

std::unique_ptr<ScreenModel> make_screen_model(std::uint16_t cols, std::uint16_t rows) {
    const Result<Vterm>& library = vterm_library();
    if (library) return std::make_unique<VtermScreen>(*library, cols, rows);
    static std::once_flag reported;
    std::call_once(reported, [&] {
        startup_report::warn("terminal screens stay blank for the AI tools: " +
                             library.error().display());
    });
    return std::make_unique<BlankScreen>(cols, rows);
}

}  // namespace klv::ai_control::screen
