#include <vterm.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "app/startup_report/startup_report.hpp"
#include "base/panic.hpp"
#include "base/system_library.hpp"
#include "base/utf8.hpp"
#include "terminal/screen/model.hpp"

namespace klv::terminal::screen {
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
    decltype(&::vterm_state_get_lineinfo) state_get_lineinfo;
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
        KLV_TRY(system_library::bind(h, "vterm_state_get_lineinfo", v.state_get_lineinfo));
        KLV_TRY(system_library::bind(h, "vterm_input_write", v.input_write));
        KLV_TRY(system_library::bind(h, "vterm_output_read", v.output_read));
        KLV_TRY(system_library::bind(h, "vterm_set_size", v.set_size));
        KLV_TRY(system_library::bind(h, "vterm_keyboard_key", v.keyboard_key));
        return v;
    }();
    return loaded;
}

// libvterm 0.1.4 writes past its table of control-sequence arguments (16 of them) when a
// sequence has more, which any program can print; such a sequence never reaches it.
constexpr int kMostSeparators = 15;

// Runs of plain text at least this long are written into the grid by the model itself.
constexpr std::size_t kShortestRun = 4;

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1A;

// Where libvterm's parser stands between two bytes, as far as the model's own scan of the
// output can tell. The scan lets the model drop what would change nothing it keeps (colours and
// other character attributes) and what libvterm cannot take, so it follows libvterm closely: an
// ESC begins a new sequence in every state, strings (OSC, DCS) end at BEL, CAN, SUB or ESC, and a
// control sequence ends at its final byte, at CAN or SUB, or at an ESC.
enum class Scan : std::uint8_t {
    ground,        // text; libvterm is surely not inside a sequence
    unsure,        // text; libvterm may still be inside one, so all goes to it up to an ESC
    escape,        // after ESC
    intermediate,  // ESC and intermediate bytes, up to the final byte
    csi,           // ESC [ up to its final byte
    csi_dropped,   // a control sequence with too many arguments, cancelled; up to its final byte
    string,        // OSC or DCS, up to its end
};

// The length of the complete SGR sequence (ESC [ digits, ';' and ':' m) at `p`, or 0.
std::size_t sgr_length(const char* p, const char* end) {
    if (end - p < 3 || p[1] != '[') return 0;
    int separators = 0;
    for (const char* q = p + 2; q < end; ++q) {
        const char c = *q;
        if (c == 'm')
            return separators <= kMostSeparators ? static_cast<std::size_t>(q + 1 - p) : 0;
        if (c == ';' || c == ':')
            ++separators;
        else if (c < '0' || c > '9')
            return 0;
    }
    return 0;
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
        // The buffers are the thread's, lent for the call: one screen worker interprets the
        // output of every terminal, and an idle model keeps no room of its own.
        thread_local Buffers buffers;
        feed_.swap(buffers.feed);
        text_.swap(buffers.text);
        feed_.clear();
        // libvterm 0.1.4 can turn a character split between two writes into U+FFFD, so a chunk's
        // incomplete last character waits here for the rest of it.
        if (!held_.empty()) {
            std::size_t k = 0;
            while (k < bytes.size() && held_.size() + k < 4 &&
                   (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80)
                ++k;
            held_.append(bytes.data(), k);
            bytes.remove_prefix(k);
            if (!bytes.empty() || utf8::incomplete_tail(held_) != held_.size()) {
                const std::string whole = std::exchange(held_, {});
                scan(whole);
            }
        }
        const std::size_t tail = utf8::incomplete_tail(bytes);
        scan(bytes.substr(0, bytes.size() - tail));
        held_.append(bytes.substr(bytes.size() - tail));
        if (!feed_.empty()) vt.input_write(vt_, feed_.data(), feed_.size());
        drop_replies();
        // The room is kept for the next chunk, unless one unusually large chunk grew it.
        if (feed_.capacity() > kFeedKept) std::string().swap(feed_);
        if (text_.capacity() > kFeedKept) std::string().swap(text_);
        feed_.swap(buffers.feed);
        text_.swap(buffers.text);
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

    ScreenCursor cursor() const override {
        VTermPos pos;
        vt.state_get_cursorpos(state_, &pos);
        const auto clamp = [](int v, int size) {
            return static_cast<std::uint16_t>(std::clamp(v, 0, std::max(size - 1, 0)));
        };
        return {clamp(pos.row, rows_), clamp(pos.col, cols_)};
    }

  private:
    static constexpr std::size_t kFeedKept = 128 * 1024;
    struct Buffers {
        std::string feed;
        std::string text;
    };

    // Passes the bytes on to libvterm through `feed_`: all of them but SGR sequences (the model
    // keeps no attributes, and they are most of a coloured listing's sequences) and control
    // sequences with more arguments than libvterm can hold, which it gets cancelled with CAN.
    // A run of printable ASCII on one row, where nothing can change how it is printed, is
    // written into the grid here, glyph by glyph as libvterm would, and libvterm only moves its
    // cursor over it and prints the run's last character itself (so that a combining mark that
    // follows attaches as it should). A sequence split between two chunks is passed on as it is.
    void scan(std::string_view bytes) {
        const char* p = bytes.data();
        const char* const end = p + bytes.size();
        while (p < end) {
            const auto b = static_cast<unsigned char>(*p);
            switch (scan_) {
                case Scan::ground:
                case Scan::unsure: {
                    // The text up to the next sequence that libvterm gets; the SGR sequences
                    // dropped on the way leave one run of text.
                    const char* esc = nullptr;
                    std::string_view run;
                    text_.clear();
                    for (;;) {
                        const void* found = std::memchr(p, kEsc, static_cast<std::size_t>(end - p));
                        esc = found ? static_cast<const char*>(found) : end;
                        const std::size_t n =
                            esc < end && scan_ == Scan::ground ? sgr_length(esc, end) : 0;
                        if (n == 0 && text_.empty()) {
                            run = std::string_view(p, static_cast<std::size_t>(esc - p));
                            break;
                        }
                        text_.append(p, static_cast<std::size_t>(esc - p));
                        if (n == 0) {
                            run = text_;
                            break;
                        }
                        p = esc + n;
                    }
                    text(run.data(), run.data() + run.size());
                    p = esc;
                    if (p == end) break;
                    feed_.push_back(static_cast<char>(kEsc));
                    ++p;
                    scan_ = Scan::escape;
                    break;
                }
                case Scan::escape:
                    feed_.push_back(static_cast<char>(b));
                    ++p;
                    if (b == '[') {
                        scan_ = Scan::csi;
                        separators_ = 0;
                        csi_length_ = 0;
                    } else if (b == ']' || b == 'P') {
                        scan_ = Scan::string;
                    } else if (b == kEsc) {
                        scan_ = Scan::escape;
                    } else if (b >= 0x20 && b < 0x30) {
                        scan_ = Scan::intermediate;
                        intermediate_ = b;
                        intermediates_ = 1;
                    } else if (b >= 0x30 && b < 0x7F) {
                        scan_ = Scan::ground;
                        escape_final(b);
                    } else if (b >= 0x80 || b == kCan || b == kSub) {
                        scan_ = Scan::unsure;
                    } else {
                        control(b);  // carried out inside the sequence
                    }
                    break;
                case Scan::intermediate:
                    feed_.push_back(static_cast<char>(b));
                    ++p;
                    if (b == kEsc) {
                        scan_ = Scan::escape;
                    } else if (b >= 0x20 && b < 0x30) {
                        ++intermediates_;
                    } else if (b >= 0x30 && b < 0x7F) {
                        scan_ = Scan::ground;
                        designation(b);
                    } else if (b >= 0x80 || b == kCan || b == kSub) {
                        scan_ = Scan::unsure;
                    } else {
                        control(b);
                    }
                    break;
                case Scan::csi:
                    ++p;
                    if ((b == ';' || b == ':') && ++separators_ > kMostSeparators) {
                        feed_.push_back(static_cast<char>(kCan));
                        scan_ = Scan::csi_dropped;
                        break;
                    }
                    feed_.push_back(static_cast<char>(b));
                    if (b == kEsc) {
                        scan_ = Scan::escape;
                    } else if (b >= 0x40 && b < 0x7F) {
                        scan_ = Scan::ground;
                        csi_final(b);
                    } else if (b == kCan || b == kSub) {
                        scan_ = Scan::ground;
                    } else if (b >= 0x80) {
                        scan_ = Scan::unsure;
                    } else if (b < 0x20) {
                        control(b);
                    } else if (csi_length_ < csi_.size()) {
                        csi_[csi_length_++] = static_cast<char>(b);
                    } else {
                        csi_overflow_ = true;
                    }
                    break;
                case Scan::csi_dropped:
                    ++p;
                    if (b == kEsc) {
                        feed_.push_back(static_cast<char>(b));
                        scan_ = Scan::escape;
                    } else if ((b >= 0x40 && b < 0x7F) || b == kCan || b == kSub) {
                        scan_ = Scan::ground;  // the end of the dropped sequence
                    } else if (b >= 0x80) {
                        feed_.push_back(static_cast<char>(b));
                        scan_ = Scan::unsure;
                    } else if (b < 0x20) {
                        feed_.push_back(static_cast<char>(b));  // carried out, as inside it
                        control(b);
                    }
                    break;
                case Scan::string:
                    feed_.push_back(static_cast<char>(b));
                    ++p;
                    if (b == kEsc)
                        scan_ = Scan::escape;
                    else if (b == 0x07 || b == kCan || b == kSub)
                        scan_ = Scan::ground;
                    else
                        control(b);  // libvterm carries out controls inside a string too
                    break;
            }
        }
    }

    // Text and controls outside any sequence, up to `end`.
    void text(const char* p, const char* end) {
        if (!plain_text() || scan_ != Scan::ground) {
            for (const char* q = p; q < end; ++q) {
                const auto b = static_cast<unsigned char>(*q);
                control(b);
                // A single shift applies to the next character printed.
                if (b > 0x20 && b < 0x7F) single_shift_ = false;
            }
            feed_.append(p, static_cast<std::size_t>(end - p));
            return;
        }
        const char* passed = p;  // from here on not yet in `feed_`
        while (p < end) {
            const char* run = p;
            while (p < end && *p >= 0x20 && *p < 0x7F)
                ++p;
            if (static_cast<std::size_t>(p - run) >= kShortestRun) {
                feed_.append(passed, static_cast<std::size_t>(run - passed));
                printable_run(run, p);
                passed = p;
            }
            while (p < end && !(*p >= 0x20 && *p < 0x7F))
                control(static_cast<unsigned char>(*p++));
            if (!plain_text()) {
                // SO chose another character set for what follows.
                feed_.append(passed, static_cast<std::size_t>(p - passed));
                text(p, end);
                return;
            }
        }
        feed_.append(passed, static_cast<std::size_t>(end - passed));
    }

    // A run of printable ASCII in plain text, written a row at a time.
    void printable_run(const char* p, const char* end) {
        while (p < end) {
            // Where libvterm's cursor stands once it has what came before.
            if (!feed_.empty()) vt.input_write(vt_, feed_.data(), feed_.size());
            feed_.clear();
            VTermPos cursor;
            vt.state_get_cursorpos(state_, &cursor);
            const auto left = static_cast<std::size_t>(end - p);
            const std::size_t fits =
                cursor.col < cols_ ? static_cast<std::size_t>(cols_ - cursor.col) : 0;
            const bool on_screen = cursor.row >= 0 && cursor.row < rows_;
            const VTermLineInfo* line =
                on_screen ? vt.state_get_lineinfo(state_, cursor.row) : nullptr;
            if (!on_screen || fits < kShortestRun || left < kShortestRun ||
                (line != nullptr && (line->doublewidth || line->doubleheight))) {
                // Near the row's end, for a short rest or on a double-width line: libvterm
                // prints the characters up to the row's end, or the one that wraps, itself.
                const std::size_t n = std::min(left, std::max<std::size_t>(fits, 1));
                feed_.append(p, n);
                p += n;
                continue;
            }
            // The glyphs that fit on the row but the last, as putglyph would get them; the last
            // one goes to libvterm, which then stands where it would after all of them.
            const std::size_t n = std::min(left, fits);
            put_ascii(cursor.row, cursor.col, p, n - 1);
            char move[24] = "\x1B[";
            char* at = std::to_chars(move + 2, move + sizeof move, n - 1).ptr;
            *at++ = 'C';
            *at++ = p[n - 1];
            feed_.append(move, static_cast<std::size_t>(at - move));
            p += n;
        }
    }

    // Whether printable ASCII is printed as itself, at the cursor, one column each, over what
    // is there: the character set in use is ASCII with no single shift waiting, and neither
    // insert mode nor left and right margins are on.
    bool plain_text() const {
        return charset_ascii_[shift_] && !single_shift_ && !insert_ && !margins_ && !modes_unknown_;
    }

    // A control byte outside a string: SO and SI choose the character set of what follows.
    void control(unsigned char b) {
        if (b == 0x0E) shift_ = 1;
        if (b == 0x0F) shift_ = 0;
    }

    // The final byte of an escape sequence without intermediates.
    void escape_final(unsigned char b) {
        if (b == 'N' || b == 'O') single_shift_ = true;
        if (b == 'n') shift_ = 2;
        if (b == 'o') shift_ = 3;
        if (b == 'c') charset_ascii_ = {true, true, true, true}, shift_ = 0, single_shift_ = false;
    }

    // The final byte of an escape sequence with intermediates: a character set designation.
    void designation(unsigned char b) {
        int set = -1;
        switch (intermediate_) {
            case '(':
                set = 0;
                break;
            case ')':
            case '-':
                set = 1;
                break;
            case '*':
            case '.':
                set = 2;
                break;
            case '+':
            case '/':
                set = 3;
                break;
            case '$':  // a multi-byte set, into G0 or into the set the next byte names
                charset_ascii_ = {false, false, false, false};
                return;
            default:
                return;
        }
        charset_ascii_[static_cast<std::size_t>(set)] =
            b == 'B' && intermediates_ == 1 && intermediate_ >= '(' && intermediate_ <= '+';
    }

    // The final byte of a control sequence whose parameter bytes are in `csi_`: insert mode
    // (4) and left and right margins (?69) are followed.
    void csi_final(unsigned char b) {
        const bool overflow = std::exchange(csi_overflow_, false);
        if (b != 'h' && b != 'l') return;
        if (overflow) {
            modes_unknown_ = true;  // too long to read: plain text is never assumed again
            return;
        }
        std::string_view params(csi_.data(), csi_length_);
        const bool dec = !params.empty() && params.front() == '?';
        if (dec) params.remove_prefix(1);
        if (params.find_first_not_of("0123456789;") != std::string_view::npos) {
            // Another private form, or intermediates: only these two modes matter here.
            if (!params.empty() && params.front() >= '<' && params.front() <= '?') return;
            if (params.find_first_of("<=>?") != std::string_view::npos) return;
            modes_unknown_ = true;
            return;
        }
        for (;;) {
            const std::size_t semi = params.find(';');
            const std::string_view mode = params.substr(0, semi);
            if (!dec && mode == "4") insert_ = b == 'h';
            if (dec && mode == "69") margins_ = b == 'h';
            if (semi == std::string_view::npos) break;
            params.remove_prefix(semi + 1);
        }
    }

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
        self(user).put(pos.row, pos.col, info->chars, info->width);
        return 1;
    }

    // Printable ASCII at the position, all of it on the row and short of its last column: what
    // `put` makes of the characters one after the other.
    void put_ascii(int r, int col, const char* p, std::size_t n) {
        Grid& grid = shown();
        if (pending_ && col == 0 && r == pending_row_ + 1) grid.at(pending_row_).wrapped = true;
        ScreenRow& row = grid.at(r);
        ScreenCell* cells = row.cells.data() + col;
        if (cells[0].flags & ScreenCell::kSecondHalf && col > 0) cells[-1] = ScreenCell{};
        for (std::size_t i = 0; i < n; ++i)
            cells[i] = ScreenCell{.chars = {static_cast<unsigned char>(p[i]), 0, 0}, .flags = 0};
        const int after = col + static_cast<int>(n);
        if (after < cols_ && cells[n].flags & ScreenCell::kSecondHalf) cells[n] = ScreenCell{};
        row.used = static_cast<std::uint16_t>(std::max<int>(row.used, after));
        pending_ = true;
        pending_row_ = r;
        pending_col_ = std::min(after, cols_ - 1);
    }

    // A glyph at the position, as libvterm prints it.
    void put(int r, int col, const std::uint32_t* chars, int glyph_width) {
        if (r < 0 || r >= rows_ || col < 0 || col >= cols_) return;
        Grid& grid = shown();
        // An autowrap moves on to the next row with no cursor report between the two glyphs.
        if (pending_ && col == 0 && r == pending_row_ + 1) grid.at(pending_row_).wrapped = true;
        ScreenRow& row = grid.at(r);
        ScreenCell* cells = row.cells.data();
        ScreenCell& cell = cells[col];
        // Writing over one half of a wide character removes the other half.
        if (cell.flags & ScreenCell::kSecondHalf && col > 0) cells[col - 1] = ScreenCell{};
        cell.chars[0] = chars[0];
        cell.chars[1] = chars[0] != 0 ? chars[1] : 0;
        cell.chars[2] = cell.chars[1] != 0 ? chars[2] : 0;
        cell.flags = 0;
        const int width = std::max(glyph_width, 1);
        if (col + 1 < cols_) {
            ScreenCell& next = cells[col + 1];
            if (width > 1) {
                cell.flags = ScreenCell::kWide;
                next = ScreenCell{.chars = {}, .flags = ScreenCell::kSecondHalf};
            } else if (next.flags & ScreenCell::kSecondHalf) {
                next = ScreenCell{};
            }
        }
        row.used =
            static_cast<std::uint16_t>(std::max<int>(row.used, std::min(col + width, cols_)));
        pending_ = true;
        pending_row_ = r;
        pending_col_ = std::min(col + width, cols_ - 1);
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
    Scan scan_ = Scan::ground;
    int separators_ = 0;          // of the control sequence being scanned
    std::array<char, 32> csi_{};  // its parameter and intermediate bytes
    std::size_t csi_length_ = 0;
    bool csi_overflow_ = false;       // it has more of them than `csi_` holds
    unsigned char intermediate_ = 0;  // the first intermediate of the escape sequence scanned
    int intermediates_ = 0;           //   and how many it has
    // What plain text needs: G0 to G3 are ASCII (a set designated by anything but ESC ( B and
    // its kin counts as another), the set in use, SS2 or SS3 waiting, and the two modes.
    std::array<bool, 4> charset_ascii_ = {true, true, true, true};
    std::size_t shift_ = 0;
    bool single_shift_ = false;
    bool insert_ = false;
    bool margins_ = false;
    bool modes_unknown_ = false;
    // While a chunk is processed: what libvterm gets of it, and a run of text joined across the
    // SGR sequences dropped from it.
    std::string feed_;
    std::string text_;
    std::string held_;  // the start of a character the last chunk cut short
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
    ScreenCursor cursor() const override { return {}; }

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

}  // namespace klv::terminal::screen
