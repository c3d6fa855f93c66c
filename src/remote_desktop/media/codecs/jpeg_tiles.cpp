#include "remote_desktop/media/codecs/jpeg_tiles.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/threads.hpp"
#include "base/try.hpp"

namespace klv::remote_connect::media {

std::string Rect::text() const {
    return fmt::format("Rect {{ x: {}, y: {}, w: {}, h: {} }}", x, y, w, h);
}

namespace jpeg_tiles {

Scratch::Scratch() : handle(tjInitCompress()) {}
Scratch::~Scratch() {
    if (handle != nullptr) tjDestroy(handle);
}

std::vector<Rect> changed_rects(const Frame& frame, const std::vector<std::uint8_t>& previous,
                                bool full) {
    std::vector<Rect> rects;
    const std::uint32_t w = frame.width;
    const std::uint32_t h = frame.height;
    const std::uint32_t cols = (w + kTile - 1) / kTile;
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    std::vector<char> changed(cols);
    for (std::uint32_t y0 = 0; y0 < h; y0 += kTile) {
        const std::uint32_t bh = std::min(kTile, h - y0);
        if (full) {
            std::fill(changed.begin(), changed.end(), 1);
        } else {
            std::fill(changed.begin(), changed.end(), 0);
            for (std::uint32_t r = y0; r < y0 + bh; ++r) {
                const std::uint8_t* now = frame.pixels.data() + r * frame.stride;
                const std::uint8_t* before = previous.data() + r * row_bytes;
                for (std::uint32_t j = 0; j < cols; ++j) {
                    if (changed[j]) continue;
                    const std::size_t from = static_cast<std::size_t>(j) * kTile * 4;
                    const std::size_t to = std::min(from + kTile * 4, row_bytes);
                    if (std::memcmp(now + from, before + from, to - from) != 0) changed[j] = 1;
                }
            }
        }
        for (std::uint32_t i = 0; i < cols;) {
            if (!changed[i]) {
                ++i;
                continue;
            }
            std::uint32_t c = i;
            while (c < cols && changed[c])
                ++c;
            const std::uint32_t x = i * kTile;
            rects.push_back({x, y0, std::min(c * kTile, w) - x, bh});
            i = c;
        }
    }
    return rects;
}

namespace {

// The pieces of a delta are found tile by tile and then merged: neighbours in a row of the same
// kind (the same shift for copies, the same colour for fills) and the same height, then
// neighbours in a column of the same kind and width.
bool same_kind(const Entry& a, const Entry& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == Kind::copy)
        return a.from_x - a.rect.x == b.from_x - b.rect.x &&
               a.from_y - a.rect.y == b.from_y - b.rect.y;
    if (a.kind == Kind::fill) return a.red == b.red && a.green == b.green && a.blue == b.blue;
    return true;
}

void merge_along_rows(std::vector<Entry>& v) {
    std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.kind, a.rect.y, a.rect.h, a.rect.x) <
               std::tie(b.kind, b.rect.y, b.rect.h, b.rect.x);
    });
    std::vector<Entry> out;
    for (const Entry& e : v) {
        if (!out.empty()) {
            Entry& last = out.back();
            if (same_kind(last, e) && last.rect.y == e.rect.y && last.rect.h == e.rect.h &&
                last.rect.x + last.rect.w == e.rect.x) {
                last.rect.w += e.rect.w;
                continue;
            }
        }
        out.push_back(e);
    }
    v = std::move(out);
}

void merge_along_columns(std::vector<Entry>& v) {
    std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.kind, a.rect.x, a.rect.w, a.rect.y) <
               std::tie(b.kind, b.rect.x, b.rect.w, b.rect.y);
    });
    std::vector<Entry> out;
    for (const Entry& e : v) {
        if (!out.empty()) {
            Entry& last = out.back();
            if (same_kind(last, e) && last.rect.x == e.rect.x && last.rect.w == e.rect.w &&
                last.rect.y + last.rect.h == e.rect.y) {
                last.rect.h += e.rect.h;
                continue;
            }
        }
        out.push_back(e);
    }
    v = std::move(out);
}

class Planner {
  public:
    Planner(const Frame& frame, const std::vector<std::uint8_t>& previous,
            std::vector<std::uint8_t>& lossy)
        : f_(frame),
          previous_(previous),
          lossy_(lossy),
          row_bytes_(static_cast<std::size_t>(frame.width) * 4),
          cols_((frame.width + kTile - 1) / kTile) {}

    std::vector<Entry> plan(const std::vector<Rect>& changed) {
        for (const Rect& r : changed)
            for (std::uint32_t x = r.x; x < r.x + r.w; x += kTile)
                tiles_.push_back({x, r.y, std::min(kTile, r.x + r.w - x), r.h});
        find_shifts();
        for (const Rect& t : tiles_)
            split_tile(t);
        residual_entries();
        merge_along_rows(entries_);
        merge_along_columns(entries_);
        join_images();
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return std::tie(a.kind, a.rect.y, a.rect.x) < std::tie(b.kind, b.rect.y, b.rect.x);
        });
        follow_lossy();
        return std::move(entries_);
    }

  private:
    struct Residual {
        std::uint32_t y0, y1, x, w;
        bool refresh;  // of a tile whose shown pixels came from an image: unchanged ones too
    };
    enum class Column : std::uint8_t { absent, unchanged, flat, mixed };
    // Columns of mixed pixels closer than this are sent as one image: a second image's headers
    // cost more than the pixels between them.
    static constexpr std::uint32_t kBridge = 64;
    // Identical rows as many as this are a block of their own (a text's gaps between lines are
    // fewer), and a fill narrower than kNarrowestFill is left to the image beside it.
    static constexpr std::uint32_t kOwnBlock = 8;
    static constexpr std::uint32_t kNarrowestFill = 8;
    // About what a small baseline image costs before its first pixel (markers, quantisation and
    // Huffman tables), and what one fill entry costs.
    static constexpr std::size_t kImageHeaders = 600;
    static constexpr std::size_t kFillBytes = 16;
    static constexpr std::size_t kMostJoined = 256;
    static constexpr unsigned kProbesPerTile = 2;
    static constexpr unsigned kMostProbes = 128;
    static constexpr std::size_t kMostShifts = 3;

    const std::uint8_t* now(std::uint32_t row, std::uint32_t x) const {
        return f_.pixels.data() + row * f_.stride + static_cast<std::size_t>(x) * 4;
    }
    const std::uint8_t* before(std::uint32_t row, std::uint32_t x) const {
        return previous_.data() + row * row_bytes_ + static_cast<std::size_t>(x) * 4;
    }
    bool now_is_before(std::uint32_t row, std::uint32_t from_row, const Rect& t) const {
        return std::memcmp(now(row, t.x), before(from_row, t.x),
                           static_cast<std::size_t>(t.w) * 4) == 0;
    }

    // The vertical shifts that explain changed rows: a few rows of each changed tile that differ
    // from the row above are looked for in the previous picture, up to kLongestShift rows away,
    // and the shifts found most often are kept.
    void find_shifts() {
        std::vector<std::pair<std::int64_t, unsigned>> votes;
        unsigned probes_left = kMostProbes;
        for (const Rect& t : tiles_) {
            unsigned probes = 0;
            for (std::uint32_t r = std::max(t.y, 1U);
                 r < t.y + t.h && probes < kProbesPerTile && probes_left > 0; ++r) {
                const std::size_t bytes = static_cast<std::size_t>(t.w) * 4;
                if (std::memcmp(now(r, t.x), now(r - 1, t.x), bytes) == 0) continue;
                if (now_is_before(r, r, t)) continue;
                ++probes;
                --probes_left;
                unsigned found = 0;
                for (std::int64_t d = 1; d <= kLongestShift && found < 2; ++d)
                    for (const std::int64_t shift : {d, -d}) {
                        const std::int64_t from = static_cast<std::int64_t>(r) + shift;
                        if (from < 0 || from >= f_.height) continue;
                        if (!now_is_before(r, static_cast<std::uint32_t>(from), t)) continue;
                        ++found;
                        auto at = std::find_if(votes.begin(), votes.end(),
                                               [&](const auto& v) { return v.first == shift; });
                        if (at == votes.end())
                            votes.emplace_back(shift, 1);
                        else
                            ++at->second;
                    }
            }
        }
        std::stable_sort(votes.begin(), votes.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [shift, count] : votes) {
            if (count < 2 || shifts_.size() == kMostShifts) break;
            shifts_.push_back(shift);
        }
    }

    // Images of one band close to each other become one when the rectangle around them covers
    // no copy and no other image, and not much more than they do: each image costs its headers.
    // The fills it covers are drawn before it, so the image shows the picture there.
    void join_images() {
        std::vector<Entry> images;
        std::vector<Entry> others;
        for (const Entry& e : entries_)
            (e.kind == Kind::jpeg ? images : others).push_back(e);
        if (images.size() < 2 || images.size() > kMostJoined) return;
        auto overlaps = [](const Rect& a, const Rect& b) {
            return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
        };
        auto area = [](const Rect& r) { return static_cast<std::uint64_t>(r.w) * r.h; };
        for (bool joined = true; joined;) {
            joined = false;
            for (std::size_t i = 0; i < images.size() && !joined; ++i)
                for (std::size_t j = i + 1; j < images.size() && !joined; ++j) {
                    const Rect& a = images[i].rect;
                    const Rect& b = images[j].rect;
                    if (a.y / kTile != b.y / kTile) continue;
                    const std::uint32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
                    const Rect around{x0, y0, std::max(a.x + a.w, b.x + b.w) - x0,
                                      std::max(a.y + a.h, b.y + b.h) - y0};
                    const std::uint32_t first_end = std::min(a.x + a.w, b.x + b.w);
                    const std::uint32_t second_start = std::max(a.x, b.x);
                    if (second_start > first_end && second_start - first_end > kBridge) continue;
                    if (area(around) > 2 * (area(a) + area(b)) + kTile * 4) continue;
                    bool free = true;
                    for (std::size_t k = 0; k < images.size() && free; ++k)
                        if (k != i && k != j && overlaps(around, images[k].rect)) free = false;
                    for (const Entry& o : others)
                        if (free && o.kind == Kind::copy && overlaps(around, o.rect)) free = false;
                    if (!free) continue;
                    images[i].rect = around;
                    images.erase(images.begin() + static_cast<std::ptrdiff_t>(j));
                    joined = true;
                }
        }
        // A fill an image now covers whole is left out; one it covers in part is drawn first.
        std::erase_if(others, [&](const Entry& o) {
            return o.kind == Kind::fill && std::ranges::any_of(images, [&](const Entry& i) {
                       return o.rect.x >= i.rect.x && o.rect.y >= i.rect.y &&
                              o.rect.x + o.rect.w <= i.rect.x + i.rect.w &&
                              o.rect.y + o.rect.h <= i.rect.y + i.rect.h;
                   });
        });
        others.insert(others.end(), images.begin(), images.end());
        entries_ = std::move(others);
    }

    std::size_t tile_of(std::uint32_t x, std::uint32_t y) const {
        return static_cast<std::size_t>(y / kTile) * cols_ + x / kTile;
    }

    // What the viewer shows of a tile after this payload: an image drawn on it, or a copy from a
    // tile that showed an image, leaves it lossy; a changed tile is otherwise redrawn exactly.
    void follow_lossy() {
        std::vector<std::uint8_t> after = lossy_;
        for (const Rect& t : tiles_)
            after[tile_of(t.x, t.y)] = 0;
        auto each_tile = [&](const Rect& r, auto&& fn) {
            for (std::uint32_t ty = r.y / kTile; ty <= (r.y + r.h - 1) / kTile; ++ty)
                for (std::uint32_t tx = r.x / kTile; tx <= (r.x + r.w - 1) / kTile; ++tx)
                    fn(static_cast<std::size_t>(ty) * cols_ + tx);
        };
        for (const Entry& e : entries_) {
            if (e.kind == Kind::jpeg) each_tile(e.rect, [&](std::size_t i) { after[i] = 1; });
            if (e.kind != Kind::copy) continue;
            bool from_lossy = false;
            each_tile({e.from_x, e.from_y, e.rect.w, e.rect.h},
                      [&](std::size_t i) { from_lossy = from_lossy || lossy_[i] != 0; });
            if (from_lossy) each_tile(e.rect, [&](std::size_t i) { after[i] = 1; });
        }
        lossy_ = std::move(after);
    }

    // Splits rows [y0, y1) of a tile into runs for fills and images: a block of identical rows
    // goes on its own when it is tall or at either end, since each of its columns is then one
    // colour, and the rows between stay together, since every image costs its headers.
    void add_residual(const Rect& t, std::uint32_t y0, std::uint32_t y1, bool refresh) {
        const std::size_t bytes = static_cast<std::size_t>(t.w) * 4;
        std::uint32_t open = y0;  // the first row of the run being gathered
        for (std::uint32_t r = y0; r < y1;) {
            std::uint32_t e = r + 1;
            while (e < y1 && std::memcmp(now(e, t.x), now(r, t.x), bytes) == 0)
                ++e;
            const std::uint32_t tall = e - r;
            if (tall >= kOwnBlock || (tall >= 2 && (r == y0 || e == y1))) {
                if (open < r) residual_.push_back({open, r, t.x, t.w, refresh});
                residual_.push_back({r, e, t.x, t.w, refresh});
                open = e;
            }
            r = e;
        }
        if (open < y1) residual_.push_back({open, y1, t.x, t.w, refresh});
    }

    // One changed tile: its rows that equal the previous picture's rows `shift` away become a
    // copy, its other changed rows are left for fills and images, and so are its unchanged rows
    // when what the viewer shows of them came from an image, which the old picture's artefacts
    // would otherwise outlive.
    void split_tile(const Rect& t) {
        const std::uint32_t end = t.y + t.h;
        unchanged_.assign(t.h, 0);
        for (std::uint32_t r = t.y; r < end; ++r)
            unchanged_[r - t.y] = now_is_before(r, r, t) ? 1 : 0;
        auto moved = [&](std::uint32_t r, std::int64_t shift) {
            const std::int64_t from = static_cast<std::int64_t>(r) + shift;
            return from >= 0 && from < f_.height &&
                   now_is_before(r, static_cast<std::uint32_t>(from), t);
        };
        std::int64_t best = 0;
        std::uint32_t best_rows = 0;
        for (const std::int64_t shift : shifts_) {
            std::uint32_t rows = 0;
            for (std::uint32_t r = t.y; r < end; ++r)
                if (!unchanged_[r - t.y] && moved(r, shift)) ++rows;
            if (rows > best_rows) {
                best_rows = rows;
                best = shift;
            }
        }
        // 0 unchanged, 1 copied (changed, or unchanged inside a copy), 2 left over.
        std::vector<std::uint8_t>& state = state_;
        state.assign(t.h, 0);
        if (best_rows > 0) {
            for (std::uint32_t r = t.y; r < end; ++r)
                if (moved(r, best)) state[r - t.y] = 1;
        }
        // A copy starts and ends on a changed row; unchanged rows between them come along.
        for (std::uint32_t i = 0; i < t.h;) {
            if (state[i] != 1) {
                ++i;
                continue;
            }
            std::uint32_t j = i;
            while (j < t.h && state[j] == 1)
                ++j;
            std::uint32_t a = i, b = j;
            while (a < b && unchanged_[a])
                state[a++] = 0;
            while (b > a && unchanged_[b - 1])
                state[--b] = 0;
            if (a < b) {
                Entry e;
                e.kind = Kind::copy;
                e.rect = {t.x, t.y + a, t.w, b - a};
                e.from_x = t.x;
                e.from_y = static_cast<std::uint32_t>(static_cast<std::int64_t>(t.y + a) + best);
                entries_.push_back(e);
            }
            i = j;
        }
        const bool lossy = lossy_[tile_of(t.x, t.y)] != 0;
        for (std::uint32_t i = 0; i < t.h; ++i)
            if (state[i] == 0 && (lossy || !unchanged_[i])) state[i] = 2;
        for (std::uint32_t i = 0; i < t.h;) {
            if (state[i] != 2) {
                ++i;
                continue;
            }
            std::uint32_t j = i;
            while (j < t.h && state[j] == 2)
                ++j;
            add_residual(t, t.y + i, t.y + j, lossy);
            i = j;
        }
    }

    Column column(std::uint32_t x, std::uint32_t y0, std::uint32_t y1, bool refresh) const {
        bool unchanged = !refresh;
        bool flat = true;
        const std::uint8_t* first = now(y0, x);
        for (std::uint32_t r = y0; r < y1 && (unchanged || flat); ++r) {
            const std::uint8_t* p = now(r, x);
            if (unchanged && std::memcmp(p, before(r, x), 4) != 0) unchanged = false;
            if (flat && std::memcmp(p, first, 3) != 0) flat = false;
        }
        if (unchanged) return Column::unchanged;
        return flat ? Column::flat : Column::mixed;
    }

    // A few pixels (a sliver of a glyph, say) go as fills of their runs of one colour when those
    // cost less than an image's headers alone, and are then exact too.
    bool as_fills(const Rect& r) {
        const std::size_t most = kImageHeaders / kFillBytes;
        std::vector<Entry> fills;
        for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
            for (std::uint32_t x = r.x; x < r.x + r.w;) {
                const std::uint8_t* colour = now(y, x);
                std::uint32_t e = x + 1;
                while (e < r.x + r.w && std::memcmp(now(y, e), colour, 3) == 0)
                    ++e;
                if (fills.size() == most) return false;
                Entry out;
                out.kind = Kind::fill;
                out.rect = {x, y, e - x, 1};
                out.blue = colour[0];
                out.green = colour[1];
                out.red = colour[2];
                fills.push_back(out);
                x = e;
            }
        entries_.insert(entries_.end(), fills.begin(), fills.end());
        return true;
    }

    // The left-over rows of the tiles, a run of rows at a time across the picture: columns of
    // one colour become fills, the rest images.
    void residual_entries() {
        std::sort(residual_.begin(), residual_.end(), [](const Residual& a, const Residual& b) {
            return std::tie(a.y0, a.y1, a.x, a.refresh) < std::tie(b.y0, b.y1, b.x, b.refresh);
        });
        std::vector<Column> columns;
        for (std::size_t i = 0; i < residual_.size();) {
            std::size_t j = i;
            while (j < residual_.size() && residual_[j].y0 == residual_[i].y0 &&
                   residual_[j].y1 == residual_[i].y1)
                ++j;
            const std::uint32_t y0 = residual_[i].y0, y1 = residual_[i].y1;
            const std::uint32_t left = residual_[i].x;
            const std::uint32_t right = residual_[j - 1].x + residual_[j - 1].w;
            columns.assign(right - left, Column::absent);
            for (std::size_t k = i; k < j; ++k)
                for (std::uint32_t x = residual_[k].x; x < residual_[k].x + residual_[k].w; ++x)
                    columns[x - left] = column(x, y0, y1, residual_[k].refresh);
            // Runs of one colour too narrow for a fill of their own go with the image.
            for (std::uint32_t c = 0; c < columns.size();) {
                std::uint32_t e = c + 1;
                if (columns[c] == Column::flat) {
                    const std::uint8_t* colour = now(y0, left + c);
                    while (e < columns.size() && columns[e] == Column::flat &&
                           std::memcmp(now(y0, left + e), colour, 3) == 0)
                        ++e;
                    if (e - c < kNarrowestFill)
                        std::fill(columns.begin() + c, columns.begin() + e, Column::mixed);
                }
                c = e;
            }
            // Close gaps between mixed columns, but never over another tile's rows, which may
            // be a copy or an image of their own.
            std::optional<std::uint32_t> last_mixed;
            for (std::uint32_t c = 0; c < columns.size(); ++c) {
                if (columns[c] == Column::absent) last_mixed.reset();
                if (columns[c] != Column::mixed) continue;
                if (last_mixed && c - *last_mixed - 1 <= kBridge)
                    for (std::uint32_t g = *last_mixed + 1; g < c; ++g)
                        columns[g] = Column::mixed;
                last_mixed = c;
            }
            for (std::uint32_t c = 0; c < columns.size();) {
                const Column kind = columns[c];
                std::uint32_t e = c + 1;
                if (kind == Column::mixed) {
                    while (e < columns.size() && columns[e] == Column::mixed)
                        ++e;
                    const Rect r{left + c, y0, e - c, y1 - y0};
                    if (!as_fills(r)) {
                        Entry out;
                        out.rect = r;
                        entries_.push_back(out);
                    }
                } else if (kind == Column::flat) {
                    const std::uint8_t* colour = now(y0, left + c);
                    while (e < columns.size() && columns[e] == Column::flat &&
                           std::memcmp(now(y0, left + e), colour, 3) == 0)
                        ++e;
                    Entry out;
                    out.kind = Kind::fill;
                    out.rect = {left + c, y0, e - c, y1 - y0};
                    out.blue = colour[0];
                    out.green = colour[1];
                    out.red = colour[2];
                    entries_.push_back(out);
                }
                c = e;
            }
            i = j;
        }
    }

    const Frame& f_;
    const std::vector<std::uint8_t>& previous_;
    std::vector<std::uint8_t>& lossy_;
    const std::size_t row_bytes_;
    const std::uint32_t cols_;
    std::vector<Rect> tiles_;
    std::vector<std::int64_t> shifts_;
    std::vector<std::uint8_t> unchanged_;
    std::vector<std::uint8_t> state_;
    std::vector<Residual> residual_;
    std::vector<Entry> entries_;
};

}  // namespace

std::vector<Entry> plan_delta(const Frame& frame, const std::vector<std::uint8_t>& previous,
                              const std::vector<Rect>& changed, std::vector<std::uint8_t>& lossy) {
    return Planner(frame, previous, lossy).plan(changed);
}

int quality_for(Quality quality, std::uint32_t bitrate_kbps, std::uint32_t width,
                std::uint32_t height) {
    int base = 70;
    if (quality == Quality::speed) base = 50;
    if (quality == Quality::quality) base = 85;
    const std::uint32_t target =
        std::max<std::uint32_t>(1, target_bitrate_kbps(quality, width, height));
    const float ratio = static_cast<float>(bitrate_kbps) / static_cast<float>(target);
    if (ratio < 0.25F)
        base -= 30;
    else if (ratio < 0.5F)
        base -= 20;
    else if (ratio < 0.75F)
        base -= 10;
    return std::max(base, 25);
}

Subsampling subsampling_for(Quality quality) {
    return quality == Quality::quality ? Subsampling::s444 : Subsampling::s420;
}

Result<std::vector<std::uint8_t>> encode_rect(const Frame& frame, const Rect& rect, int quality,
                                              Subsampling subsampling, Scratch& scratch) {
    const std::size_t row = static_cast<std::size_t>(rect.w) * 4;
    scratch.rows.clear();
    scratch.rows.reserve(row * rect.h);
    for (std::uint32_t y = rect.y; y < rect.y + rect.h; ++y) {
        const std::uint8_t* from = frame.pixels.data() + y * frame.stride + rect.x * 4;
        scratch.rows.insert(scratch.rows.end(), from, from + row);
    }
    if (scratch.handle == nullptr)
        return fail(
            fmt::format("JPEG encode of {} failed: {}", rect.text(), tjGetErrorStr2(nullptr)));
    unsigned long size = row * rect.h / 10 + 1024;
    unsigned char* out = tjAlloc(static_cast<int>(size));
    unsigned char* const first = out;
    if (out == nullptr)
        return fail(fmt::format("JPEG encode of {} failed: out of memory", rect.text()));
    const int rc =
        tjCompress2(scratch.handle, scratch.rows.data(), static_cast<int>(rect.w),
                    static_cast<int>(row), static_cast<int>(rect.h), TJPF_BGRX, &out, &size,
                    subsampling == Subsampling::s444 ? TJSAMP_444 : TJSAMP_420, quality, 0);
    if (rc != 0) {
        std::string message = tjGetErrorStr2(scratch.handle);
        tjFree(out);
        tjDestroy(scratch.handle);
        scratch.handle = tjInitCompress();
        return fail(fmt::format("JPEG encode of {} failed: {}", rect.text(), message));
    }
    std::vector<std::uint8_t> image(out, out + size);
    const bool grown = out != first;
    tjFree(out);
    if (grown) tjFree(first);
    // Growing leaves the first buffer to us, and the compressor keeps a pointer to the grown one
    // that it would free again when it next grows a buffer (TurboJPEG 2.1), so a grown buffer
    // retires the compressor with it.
    if (grown) {
        tjDestroy(scratch.handle);
        scratch.handle = tjInitCompress();
    }
    return image;
}

}  // namespace jpeg_tiles

JpegTileEncoder::JpegTileEncoder(std::uint32_t bitrate_kbps, Quality quality, unsigned threads)
    : threads_(std::clamp(threads, 1U, 8U)), bitrate_kbps_(bitrate_kbps), quality_(quality) {}

Result<std::vector<std::vector<std::uint8_t>>> JpegTileEncoder::encode_all(
    const Frame& frame, const std::vector<Rect>& rects, int quality, jpeg_tiles::Subsampling sub) {
    std::vector<std::vector<std::uint8_t>> images(rects.size());
    std::uint64_t area = 0;
    for (const auto& r : rects)
        area += static_cast<std::uint64_t>(r.w) * r.h;
    const unsigned count =
        area < 32'768 ? 1 : std::max<unsigned>(1, std::min<std::size_t>(rects.size(), threads_));
    if (count == 1) {
        for (std::size_t i = 0; i < rects.size(); ++i)
            images[i] = KLV_TRY(jpeg_tiles::encode_rect(frame, rects[i], quality, sub, scratch_));
        return images;
    }
    struct Outcome {
        std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> done;
        std::optional<Error> error;
        bool panicked = false;
    };
    std::atomic<std::size_t> next{0};
    std::vector<Outcome> outcomes(count);
    auto work = [&](Outcome& outcome) {
        try {
            jpeg_tiles::Scratch scratch;
            while (true) {
                const std::size_t i = next.fetch_add(1);
                if (i >= rects.size()) return;
                auto image = jpeg_tiles::encode_rect(frame, rects[i], quality, sub, scratch);
                if (!image) {
                    outcome.error = std::move(image.error());
                    return;
                }
                outcome.done.emplace_back(i, std::move(*image));
            }
        } catch (...) {
            outcome.panicked = true;
        }
    };
    std::vector<std::optional<std::thread>> workers(count);
    for (unsigned t = 0; t < count; ++t) {
        auto started = threads::spawn("jpeg-worker", [&, t] { work(outcomes[t]); });
        if (started) workers[t] = std::move(*started);
    }
    // A worker that could not start does its share here.
    for (unsigned t = 0; t < count; ++t)
        if (!workers[t]) work(outcomes[t]);
    std::optional<Error> first_error;
    for (unsigned t = 0; t < count; ++t) {
        if (workers[t]) workers[t]->join();
        Outcome& o = outcomes[t];
        if (first_error) continue;
        if (o.panicked)
            first_error = Error("JPEG worker panicked");
        else if (o.error)
            first_error = std::move(*o.error);
        for (auto& [i, image] : o.done)
            images[i] = std::move(image);
    }
    if (first_error) return std::unexpected(std::move(*first_error));
    return images;
}

Result<std::optional<EncodedFrame>> JpegTileEncoder::encode(const Frame& frame,
                                                            bool force_keyframe) {
    const std::uint32_t w = frame.width;
    const std::uint32_t h = frame.height;
    if (w == 0 || h == 0) return fail("empty frame");
    if (w > jpeg_tiles::kLargestSide || h > jpeg_tiles::kLargestSide)
        return fail(fmt::format("{}x{} does not fit the JPEG tile format", w, h));
    const bool full = force_keyframe || previous_width_ != w || previous_height_ != h;
    const auto rects = jpeg_tiles::changed_rects(frame, previous_, full);
    if (rects.empty()) return std::optional<EncodedFrame>{};
    std::vector<jpeg_tiles::Entry> entries;
    std::vector<std::uint8_t> lossy;
    if (full) {
        entries.reserve(rects.size());
        for (const Rect& r : rects)
            entries.push_back({.rect = r});
        lossy.assign(static_cast<std::size_t>((w + jpeg_tiles::kTile - 1) / jpeg_tiles::kTile) *
                         ((h + jpeg_tiles::kTile - 1) / jpeg_tiles::kTile),
                     1);
    } else {
        lossy = lossy_;
        entries = jpeg_tiles::plan_delta(frame, previous_, rects, lossy);
    }
    const int quality = jpeg_tiles::quality_for(quality_, bitrate_kbps_, w, h);
    const auto sub = jpeg_tiles::subsampling_for(quality_);
    if (entries.size() > 65'535) return fail("too many JPEG tiles for one frame");
    std::vector<Rect> pictures;
    for (const auto& e : entries)
        if (e.kind == jpeg_tiles::Kind::jpeg) pictures.push_back(e.rect);
    auto images = KLV_TRY(encode_all(frame, pictures, quality, sub));

    std::size_t total = 2;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (images[i].empty())
            return fail(fmt::format("JPEG tile {} was not encoded", pictures[i].text()));
        if (images[i].size() >= jpeg_tiles::kFirstMark) return fail("JPEG tile too large");
        total += 12 + images[i].size();
    }
    total += 16 * (entries.size() - pictures.size());
    EncodedFrame out;
    out.bytes.reserve(total);
    auto put16 = [&](std::uint32_t v) {
        out.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        out.bytes.push_back(static_cast<std::uint8_t>(v));
    };
    auto put32 = [&](std::uint32_t v) {
        put16(v >> 16);
        put16(v & 0xFFFF);
    };
    put16(static_cast<std::uint32_t>(entries.size()));
    std::size_t next_image = 0;
    for (const auto& e : entries) {
        const Rect& r = e.rect;
        if (r.x > 65'535 || r.y > 65'535 || r.w > 65'535 || r.h > 65'535)
            return fail("display larger than 65535 pixels");
        put16(r.x);
        put16(r.y);
        put16(r.w);
        put16(r.h);
        switch (e.kind) {
            case jpeg_tiles::Kind::copy:
                put32(jpeg_tiles::kCopyMark);
                put16(e.from_x);
                put16(e.from_y);
                break;
            case jpeg_tiles::Kind::fill:
                put32(jpeg_tiles::kFillMark);
                out.bytes.insert(out.bytes.end(), {e.red, e.green, e.blue, 0});
                break;
            case jpeg_tiles::Kind::jpeg: {
                const auto& image = images[next_image++];
                put32(static_cast<std::uint32_t>(image.size()));
                out.bytes.insert(out.bytes.end(), image.begin(), image.end());
                break;
            }
        }
    }

    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    if (full) {
        previous_.resize(row_bytes * h);
        previous_width_ = w;
        previous_height_ = h;
    }
    for (const Rect& r : rects)
        for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
            std::memcpy(previous_.data() + y * row_bytes + r.x * 4,
                        frame.pixels.data() + y * frame.stride + r.x * 4,
                        static_cast<std::size_t>(r.w) * 4);
    lossy_ = std::move(lossy);
    out.keyframe = full;
    return std::optional<EncodedFrame>(std::move(out));
}

}  // namespace klv::remote_connect::media
