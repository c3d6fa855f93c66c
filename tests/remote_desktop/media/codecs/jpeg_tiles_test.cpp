// The JPEG tile encoder: its rectangles, its payload read back, and every tile decoded by
// TurboJPEG's decompressor.
#include "remote_desktop/media/codecs/jpeg_tiles.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "base/threads.hpp"
#include "remote_desktop/media/desktop_sequence.hpp"

namespace klv::remote_connect::media {
namespace {

struct Tile {
    Rect rect;
    jpeg_tiles::Kind kind = jpeg_tiles::Kind::jpeg;
    std::vector<std::uint8_t> jpeg;
    std::uint32_t from_x = 0, from_y = 0;
    std::uint8_t rgb[3] = {0, 0, 0};
};

// Reads a payload as a viewer does; a malformed one fails the test.
std::vector<Tile> parse(const std::vector<std::uint8_t>& p) {
    std::vector<Tile> tiles;
    EXPECT_GE(p.size(), 2U);
    const std::size_t n = (p[0] << 8) | p[1];
    std::size_t pos = 2;
    auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>((p[at] << 8) | p[at + 1]); };
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_LE(pos + 12, p.size());
        if (pos + 12 > p.size()) return {};
        Tile t;
        t.rect = {u16(pos), u16(pos + 2), u16(pos + 4), u16(pos + 6)};
        const std::size_t field = (static_cast<std::size_t>(u16(pos + 8)) << 16) | u16(pos + 10);
        pos += 12;
        const std::size_t len = field >= jpeg_tiles::kFirstMark ? 4 : field;
        EXPECT_LE(pos + len, p.size());
        if (pos + len > p.size()) return {};
        if (field == jpeg_tiles::kCopyMark) {
            t.kind = jpeg_tiles::Kind::copy;
            t.from_x = u16(pos);
            t.from_y = u16(pos + 2);
        } else if (field == jpeg_tiles::kFillMark) {
            t.kind = jpeg_tiles::Kind::fill;
            std::copy(p.begin() + static_cast<std::ptrdiff_t>(pos),
                      p.begin() + static_cast<std::ptrdiff_t>(pos + 3), t.rgb);
            EXPECT_EQ(p[pos + 3], 0);
        } else {
            EXPECT_LT(field, jpeg_tiles::kFirstMark);
            t.jpeg.assign(p.begin() + static_cast<std::ptrdiff_t>(pos),
                          p.begin() + static_cast<std::ptrdiff_t>(pos + len));
        }
        pos += len;
        tiles.push_back(std::move(t));
    }
    EXPECT_EQ(pos, p.size());
    return tiles;
}

std::vector<Tile> images_of(const std::vector<Tile>& tiles) {
    std::vector<Tile> out;
    for (const auto& t : tiles)
        if (t.kind == jpeg_tiles::Kind::jpeg) out.push_back(t);
    return out;
}

bool has_marker(const std::vector<std::uint8_t>& jpeg, std::uint8_t marker) {
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
    return false;
}

// Decodes every tile, checks it is a baseline JFIF of exactly its rectangle, and returns the
// lowest PSNR against the frame's region (over the three colour bytes), or with `pooled` the PSNR
// over all the tiles' pixels together (a strip of a few rows of text on its own says little).
double check_tiles(const std::vector<Tile>& tiles, const Frame& frame, int expect_sampling,
                   bool pooled = false) {
    tjhandle d = tjInitDecompress();
    double lowest = 99;
    double all_se = 0;
    std::size_t all_count = 0;
    for (const auto& t : tiles) {
        SCOPED_TRACE(t.rect.text());
        EXPECT_EQ(t.jpeg[0], 0xFF);
        EXPECT_EQ(t.jpeg[1], 0xD8);
        EXPECT_EQ(t.jpeg[2], 0xFF);
        EXPECT_EQ(t.jpeg[3], 0xE0);             // APP0 (JFIF) first
        EXPECT_TRUE(has_marker(t.jpeg, 0xC0));  // SOF0: baseline
        EXPECT_FALSE(has_marker(t.jpeg, 0xC2));
        int w = 0, h = 0, sub = -1, cs = -1;
        EXPECT_EQ(tjDecompressHeader3(d, t.jpeg.data(), t.jpeg.size(), &w, &h, &sub, &cs), 0);
        EXPECT_EQ(static_cast<std::uint32_t>(w), t.rect.w);
        EXPECT_EQ(static_cast<std::uint32_t>(h), t.rect.h);
        EXPECT_EQ(sub, expect_sampling);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
        EXPECT_EQ(tjDecompress2(d, t.jpeg.data(), t.jpeg.size(), out.data(), w, 0, h, TJPF_BGRX, 0),
                  0);
        double se = 0;
        std::size_t count = 0;
        for (std::uint32_t y = 0; y < t.rect.h; ++y)
            for (std::uint32_t x = 0; x < t.rect.w; ++x)
                for (int k = 0; k < 3; ++k) {
                    const double a = frame.row(t.rect.y + y)[(t.rect.x + x) * 4 + k];
                    const double b = out[(static_cast<std::size_t>(y) * w + x) * 4 + k];
                    se += (a - b) * (a - b);
                    ++count;
                }
        const double p = se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * count / se);
        lowest = std::min(lowest, p);
        all_se += se;
        all_count += count;
    }
    tjDestroy(d);
    if (pooled) return all_se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * all_count / all_se);
    return lowest;
}

// Rectangles never overlap but for images over fills; a keyframe's cover the picture exactly
// once.
void check_cover(const std::vector<Tile>& tiles, const Frame& f, bool whole) {
    std::vector<std::uint8_t> hits(static_cast<std::size_t>(f.width) * f.height);
    std::vector<std::uint8_t> filled(hits.size());
    using jpeg_tiles::Kind;
    // Copies, then fills (over no copy and no fill), then images (over no copy and no image).
    for (const Kind kind : {Kind::copy, Kind::fill, Kind::jpeg})
        for (const auto& t : tiles) {
            if (t.kind != kind) continue;
            for (std::uint32_t y = t.rect.y; y < t.rect.y + t.rect.h; ++y)
                for (std::uint32_t x = t.rect.x; x < t.rect.x + t.rect.w; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * f.width + x;
                    if (kind == Kind::fill) {
                        ASSERT_EQ(hits[i] + filled[i]++, 0) << t.rect.text();
                    } else {
                        ASSERT_EQ(hits[i]++, 0) << t.rect.text();
                    }
                }
        }
    if (whole) {
        for (auto h : hits)
            ASSERT_EQ(h, 1);
    }
}

Frame picture(std::uint32_t w, std::uint32_t h, std::uint32_t n = 0) {
    Frame f;
    test::DesktopSequence(w, h).draw(n, f);
    return f;
}

void touch(Frame& f, std::uint32_t x, std::uint32_t y) {
    f.pixels[y * f.stride + x * 4] ^= 0x55;
}

TEST(JpegTiles, ChangedRectanglesFollowTheTiles) {
    EXPECT_EQ(Rect({64, 128, 192, 64}).text(), "Rect { x: 64, y: 128, w: 192, h: 64 }");
    const Frame full = picture(1920, 1080);
    const auto all = jpeg_tiles::changed_rects(full, {}, true);
    ASSERT_EQ(all.size(), 17U);
    for (std::size_t i = 0; i < 17; ++i)
        EXPECT_EQ(all[i], (Rect{0, static_cast<std::uint32_t>(i) * 64, 1920, i == 16 ? 56U : 64U}));

    Frame narrow = picture(100, 70);
    const std::vector<std::uint8_t> before = narrow.pixels;
    touch(narrow, 99, 69);
    EXPECT_EQ(jpeg_tiles::changed_rects(narrow, before, false),
              (std::vector<Rect>{{64, 64, 36, 6}}));

    Frame wide = picture(640, 64);
    const std::vector<std::uint8_t> old = wide.pixels;
    touch(wide, 128, 0);
    touch(wide, 255, 63);  // column 3
    touch(wide, 320, 10);  // column 5
    EXPECT_EQ(jpeg_tiles::changed_rects(wide, old, false),
              (std::vector<Rect>{{128, 0, 128, 64}, {320, 0, 64, 64}}));
    EXPECT_TRUE(jpeg_tiles::changed_rects(wide, wide.pixels, false).empty());
}

TEST(JpegTiles, QualityFollowsTheAllowedBitrate) {
    struct Case {
        Quality q;
        std::uint32_t kbps, w, h;
        int jpeg;
    };
    const Case cases[] = {
        {Quality::balanced, 1000, 1920, 1080, 40}, {Quality::speed, 300, 1920, 1080, 25},
        {Quality::balanced, 6000, 1920, 1080, 70}, {Quality::quality, 12000, 1920, 1080, 85},
        {Quality::quality, 8999, 1920, 1080, 75},  {Quality::quality, 5999, 1920, 1080, 65},
        {Quality::balanced, 0, 0, 0, 40},          {Quality::speed, 4'000'000'000U, 640, 480, 50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jpeg_tiles::quality_for(c.q, c.kbps, c.w, c.h), c.jpeg) << c.kbps;
    EXPECT_EQ(jpeg_tiles::subsampling_for(Quality::quality), jpeg_tiles::Subsampling::s444);
    EXPECT_EQ(jpeg_tiles::subsampling_for(Quality::speed), jpeg_tiles::Subsampling::s420);
}

TEST(JpegTiles, PayloadsDecodeToTheirRegions) {
    struct Case {
        Quality q;
        int sampling;
        double least_psnr;
    };
    const Case cases[] = {{Quality::balanced, TJSAMP_420, 30.0},
                          {Quality::quality, TJSAMP_444, 35.0}};
    for (const auto& c : cases) {
        JpegTileEncoder enc(target_bitrate_kbps(c.q, 1280, 720), c.q, 4);
        Frame f = picture(1280, 720, 0);
        auto first = enc.encode(f, false);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(*first);
        EXPECT_TRUE((*first)->keyframe);
        auto tiles = parse((*first)->bytes);
        check_cover(tiles, f, true);
        EXPECT_GE(check_tiles(tiles, f, c.sampling), c.least_psnr);
        EXPECT_EQ(enc.testing_previous(), f.pixels);

        // The window moved: only some tiles, no keyframe, and previous follows the frame.
        Frame moved = picture(1280, 720, 1);
        auto delta = enc.encode(moved, false);
        ASSERT_TRUE(delta && *delta);
        EXPECT_FALSE((*delta)->keyframe);
        auto changed = parse((*delta)->bytes);
        check_cover(changed, moved, false);
        EXPECT_GE(check_tiles(images_of(changed), moved, c.sampling, true), c.least_psnr);
        EXPECT_EQ(enc.testing_previous(), moved.pixels);

        // Unchanged: nothing, previous kept; forced: the whole picture again.
        auto none = enc.encode(moved, false);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
        EXPECT_EQ(enc.testing_previous(), moved.pixels);
        auto forced = enc.encode(moved, true);
        ASSERT_TRUE(forced && *forced);
        EXPECT_TRUE((*forced)->keyframe);
        check_cover(parse((*forced)->bytes), moved, true);
        // A new size is a keyframe too.
        auto resized = enc.encode(picture(640, 480, 1), false);
        ASSERT_TRUE(resized && *resized);
        EXPECT_TRUE((*resized)->keyframe);
    }
}

// The viewer's picture, three colour bytes a pixel in the frame's order (blue, green, red).
struct Canvas {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> px;
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
        return &px[(static_cast<std::size_t>(y) * w + x) * 3];
    }
};

// Draws a payload as the viewer does: every copy from the picture as it was before the payload,
// then the fills and images. With `source`, an image's rectangle is taken from it exactly instead
// of decoded, so that what the copies and fills leave can be compared byte for byte.
void apply(Canvas& c, const std::vector<Tile>& tiles, const Frame* source) {
    const Canvas before = c;
    tjhandle d = tjInitDecompress();
    for (const auto& t : tiles) {
        const Rect& r = t.rect;
        ASSERT_LE(r.x + r.w, c.w) << r.text();
        ASSERT_LE(r.y + r.h, c.h) << r.text();
        std::vector<std::uint8_t> decoded;
        if (t.kind == jpeg_tiles::Kind::jpeg && source == nullptr) {
            decoded.resize(static_cast<std::size_t>(r.w) * r.h * 4);
            ASSERT_EQ(tjDecompress2(d, t.jpeg.data(), t.jpeg.size(), decoded.data(),
                                    static_cast<int>(r.w), 0, static_cast<int>(r.h), TJPF_BGRX, 0),
                      0);
        }
        for (std::uint32_t y = 0; y < r.h; ++y)
            for (std::uint32_t x = 0; x < r.w; ++x) {
                std::uint8_t* out = c.at(r.x + x, r.y + y);
                const std::uint8_t* in = nullptr;
                if (t.kind == jpeg_tiles::Kind::copy) {
                    ASSERT_LE(t.from_x + r.w, c.w);
                    ASSERT_LE(t.from_y + r.h, c.h);
                    in =
                        &before
                             .px[(static_cast<std::size_t>(t.from_y + y) * c.w + t.from_x + x) * 3];
                } else if (t.kind == jpeg_tiles::Kind::fill) {
                    out[0] = t.rgb[2];
                    out[1] = t.rgb[1];
                    out[2] = t.rgb[0];
                    continue;
                } else if (source != nullptr) {
                    in = source->row(r.y + y).data() + static_cast<std::size_t>(r.x + x) * 4;
                } else {
                    in = &decoded[(static_cast<std::size_t>(y) * r.w + x) * 4];
                }
                std::copy(in, in + 3, out);
            }
    }
    tjDestroy(d);
}

Canvas canvas_of(const Frame& f) {
    Canvas c{f.width, f.height, {}};
    c.px.resize(static_cast<std::size_t>(f.width) * f.height * 3);
    for (std::uint32_t y = 0; y < f.height; ++y)
        for (std::uint32_t x = 0; x < f.width; ++x)
            std::copy_n(f.row(y).data() + static_cast<std::size_t>(x) * 4, 3, c.at(x, y));
    return c;
}

// The pixels where the canvas differs from the frame, and its PSNR against it.
std::size_t differing(const Canvas& c, const Frame& f) {
    return static_cast<std::size_t>(
        std::count_if(c.px.begin(), c.px.end(), [&, i = std::size_t{0}](std::uint8_t v) mutable {
            const std::size_t at = i++;
            const std::size_t pixel = at / 3;
            return f.row(static_cast<std::uint32_t>(pixel /
                                                    f.width))[(pixel % f.width) * 4 + at % 3] != v;
        }));
}
double psnr(const Canvas& c, const Frame& f) {
    double se = 0;
    for (std::size_t i = 0; i < c.px.size(); ++i) {
        const std::size_t pixel = i / 3;
        const double a =
            f.row(static_cast<std::uint32_t>(pixel / f.width))[(pixel % f.width) * 4 + i % 3];
        se += (a - c.px[i]) * (a - c.px[i]);
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(c.px.size()) / se);
}

// A terminal of 640 x 400: a dark screen, a status line, and lines of glyphs 16 rows apart in a
// text area at (40, 40, 512, 320), scrolled up by `offset` rows.
constexpr std::uint32_t kTermX = 40, kTermY = 40, kTermW = 512, kTermH = 320;
Frame terminal(std::uint32_t offset) {
    Frame f;
    f.width = 640;
    f.height = 400;
    f.stride = 640 * 4;
    f.pixels.assign(f.stride * f.height, 0);
    auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g,
                   std::uint8_t r) {
        std::uint8_t* p = &f.pixels[y * f.stride + x * 4];
        p[0] = b;
        p[1] = g;
        p[2] = r;
    };
    for (std::uint32_t y = 0; y < f.height; ++y)
        for (std::uint32_t x = 0; x < f.width; ++x)
            put(x, y, 0x30, 0x28, 0x20);
    for (std::uint32_t y = 380; y < 396; ++y)
        for (std::uint32_t x = 0; x < 640; ++x)
            put(x, y, static_cast<std::uint8_t>(x & 0xC0), 0x90, static_cast<std::uint8_t>(y * 3));
    for (std::uint32_t y = 0; y < kTermH; ++y) {
        const std::uint32_t content = y + offset;
        const std::uint32_t line = content / 16, row = content % 16;
        if (row < 3 || row > 12) continue;
        for (std::uint32_t x = 0; x < kTermW - 8; ++x) {
            const std::uint32_t glyph = x / 7, col = x % 7;
            const std::uint32_t bits = (line * 2654435761U + glyph * 40503U) >> 7;
            if (col < 6 && (bits >> ((row * 3 + col) % 24) & 1))
                put(kTermX + x, kTermY + y, 0xE0, 0xF0, 0xF0);
        }
    }
    return f;
}

TEST(JpegTiles, DeltasRedrawTheSourceOnTheViewersPicture) {
    Frame block = terminal(0);
    for (std::uint32_t y = 64; y < 128; ++y)
        for (std::uint32_t x = 576; x < 640; ++x)
            std::copy_n(std::array<std::uint8_t, 4>{0x10, 0x80, 0xF0, 0}.data(), 4,
                        &block.pixels[y * block.stride + x * 4]);
    touch(block, 300, 200);
    touch(block, 301, 391);
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::optional<std::int64_t> shift;  // the rows a copy moves up (down when negative)
    };
    const Case cases[] = {
        {"a text scrolled up", {terminal(0), terminal(6), terminal(12), terminal(13)}, 6},
        {"a text scrolled down", {terminal(40), terminal(30), terminal(20)}, -10},
        {"a block of one colour and two pixels", {terminal(0), block}, std::nullopt},
        {"a desktop: a window moved, a text scrolled, a video",
         {picture(1280, 720, 3), picture(1280, 720, 4), picture(1280, 720, 5)},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JpegTileEncoder enc(6000, Quality::balanced, 4);
        auto key = enc.encode(c.frames[0], false);
        ASSERT_TRUE(key && *key);
        Canvas shown = canvas_of(c.frames[0]);
        apply(shown, parse((*key)->bytes), nullptr);
        Canvas exact = canvas_of(c.frames[0]);
        for (std::size_t i = 1; i < c.frames.size(); ++i) {
            SCOPED_TRACE(i);
            const Frame& now = c.frames[i];
            auto delta = enc.encode(now, false);
            ASSERT_TRUE(delta && *delta) << (delta ? "nothing" : delta.error().message());
            EXPECT_FALSE((*delta)->keyframe);
            const auto tiles = parse((*delta)->bytes);
            check_cover(tiles, now, false);
            // Copies come before anything else.
            EXPECT_TRUE(std::is_partitioned(tiles.begin(), tiles.end(), [](const Tile& t) {
                return t.kind == jpeg_tiles::Kind::copy;
            }));
            apply(exact, tiles, &now);
            EXPECT_EQ(differing(exact, now), 0U);
            // The picture shown is as faithful as a whole new picture would be.
            apply(shown, tiles, nullptr);
            JpegTileEncoder whole(6000, Quality::balanced, 4);
            auto fresh = whole.encode(now, false);
            ASSERT_TRUE(fresh && *fresh);
            Canvas redrawn = canvas_of(now);
            apply(redrawn, parse((*fresh)->bytes), nullptr);
            EXPECT_GE(psnr(shown, now), psnr(redrawn, now) - 0.5);
            check_tiles(images_of(tiles), now, TJSAMP_420);
            EXPECT_EQ(enc.testing_previous(), now.pixels);
            std::uint64_t image_area = 0;
            for (const auto& t : images_of(tiles))
                image_area += static_cast<std::uint64_t>(t.rect.w) * t.rect.h;
            if (c.shift && i < 3) {
                // The text moves as copies; images hold little more than the rows that came in.
                std::uint64_t copied = 0;
                for (const auto& t : tiles)
                    if (t.kind == jpeg_tiles::Kind::copy &&
                        static_cast<std::int64_t>(t.from_y) - t.rect.y == *c.shift)
                        copied += static_cast<std::uint64_t>(t.rect.w) * t.rect.h;
                EXPECT_GE(copied, static_cast<std::uint64_t>(kTermW) * kTermH * 8 / 10);
                EXPECT_LE(image_area, 2 * static_cast<std::uint64_t>(std::abs(*c.shift)) * kTermW);
            }
            if (c.frames.size() == 2) {
                // One colour is a fill, not an image; the touched pixels small images.
                EXPECT_TRUE(std::ranges::any_of(tiles, [](const Tile& t) {
                    return t.kind == jpeg_tiles::Kind::fill && t.rect == Rect{576, 64, 64, 64} &&
                           t.rgb[0] == 0xF0 && t.rgb[1] == 0x80 && t.rgb[2] == 0x10;
                }));
                EXPECT_LE(image_area, 2U * 64 * 64);
            }
        }
        // Nothing changed: nothing is sent.
        auto none = enc.encode(c.frames.back(), false);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
}

// An image's artefacts spread into the unchanged pixels beside an edge; once the edge moves on,
// its tiles are redrawn whole, so nothing of it stays behind on the viewer.
TEST(JpegTiles, NoTraceOfAnImageOutlivesItsTile) {
    auto scene = [](std::uint32_t panel_x) {
        Frame f;
        f.width = 320;
        f.height = 192;
        f.stride = 320 * 4;
        f.pixels.resize(f.stride * f.height);
        for (std::uint32_t y = 0; y < 192; ++y)
            for (std::uint32_t x = 0; x < 320; ++x) {
                const bool panel = x >= panel_x && x < panel_x + 96 && y >= 50 && y < 114;
                const std::array<std::uint8_t, 4> px =
                    panel ? std::array<std::uint8_t, 4>{0xD9, 0x90, 0x4A, 0}
                          : std::array<std::uint8_t, 4>{0x30, 0x28, 0x20, 0};
                std::copy(px.begin(), px.end(), &f.pixels[y * f.stride + x * 4]);
            }
        return f;
    };
    JpegTileEncoder enc(6000, Quality::balanced, 2);
    Frame first = scene(40);
    auto key = enc.encode(first, false);
    ASSERT_TRUE(key && *key);
    Canvas shown = canvas_of(first);
    apply(shown, parse((*key)->bytes), nullptr);
    Frame now = first;
    for (std::uint32_t x = 56; x <= 200; x += 16) {
        now = scene(x);
        auto delta = enc.encode(now, false);
        ASSERT_TRUE(delta && *delta);
        apply(shown, parse((*delta)->bytes), nullptr);
    }
    // The panel left the first tile column: its two tiles show the picture exactly again.
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < 128; ++y)
        for (std::uint32_t x = 0; x < 64; ++x)
            for (int k = 0; k < 3; ++k)
                wrong += shown.at(x, y)[k] != now.row(y)[x * 4 + k] ? 1 : 0;
    EXPECT_EQ(wrong, 0U);
}

TEST(JpegTiles, ThreadsGiveTheSameBytes) {
    const Frame f = picture(1920, 1080, 5);
    JpegTileEncoder one(6000, Quality::balanced, 1);
    JpegTileEncoder eight(6000, Quality::balanced, 8);
    auto a = one.encode(f, false);
    auto b = eight.encode(f, false);
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ((*a)->bytes, (*b)->bytes);
    // Also for a frame whose few changes stay on the calling thread.
    Frame next = picture(1920, 1080, 6);
    auto c = one.encode(next, false);
    auto d = eight.encode(next, false);
    ASSERT_TRUE(c && *c && d && *d);
    EXPECT_EQ((*c)->bytes, (*d)->bytes);
    // Workers that cannot start leave their share to the calling thread.
    threads::testing::fail_spawns_named("jpeg-worker");
    JpegTileEncoder unstarted(6000, Quality::balanced, 8);
    auto e = unstarted.encode(f, false);
    ASSERT_TRUE(e && *e) << (e ? "" : e.error().message());
    EXPECT_EQ((*e)->bytes, (*a)->bytes);
    threads::testing::fail_spawns_named(std::nullopt);
}

TEST(JpegTiles, RefusedPictures) {
    JpegTileEncoder enc(6000, Quality::speed, 2);
    Frame empty;
    auto e = enc.encode(empty, false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "empty frame");
    Frame wide;
    wide.width = 70000;
    wide.height = 10;
    wide.stride = 70000 * 4;
    auto w = enc.encode(wide, false);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "70000x10 does not fit the JPEG tile format");
    EXPECT_TRUE(enc.testing_previous().empty());
}

}  // namespace
}  // namespace klv::remote_connect::media
