// The JPEG tile encoder: its rectangles, its payload read back, and every tile decoded by
// TurboJPEG's decompressor.
#include "remote_desktop/media/codecs/jpeg_tiles.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/threads.hpp"
#include "remote_media/desktop_sequence.hpp"

namespace klv::remote_connect::media {
namespace {

struct Tile {
    Rect rect;
    std::vector<std::uint8_t> jpeg;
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
        const std::size_t len = (static_cast<std::size_t>(u16(pos + 8)) << 16) | u16(pos + 10);
        pos += 12;
        EXPECT_LE(pos + len, p.size());
        if (pos + len > p.size()) return {};
        t.jpeg.assign(p.begin() + static_cast<std::ptrdiff_t>(pos),
                      p.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
        tiles.push_back(std::move(t));
    }
    EXPECT_EQ(pos, p.size());
    return tiles;
}

bool has_marker(const std::vector<std::uint8_t>& jpeg, std::uint8_t marker) {
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
    return false;
}

// Decodes every tile, checks it is a baseline JFIF of exactly its rectangle, and returns the
// lowest PSNR against the frame's region (over the three colour bytes).
double check_tiles(const std::vector<Tile>& tiles, const Frame& frame, int expect_sampling) {
    tjhandle d = tjInitDecompress();
    double lowest = 99;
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
    }
    tjDestroy(d);
    return lowest;
}

// Rectangles never overlap; a keyframe's cover the picture exactly once.
void check_cover(const std::vector<Tile>& tiles, const Frame& f, bool whole) {
    std::vector<std::uint8_t> hits(static_cast<std::size_t>(f.width) * f.height);
    for (const auto& t : tiles)
        for (std::uint32_t y = t.rect.y; y < t.rect.y + t.rect.h; ++y)
            for (std::uint32_t x = t.rect.x; x < t.rect.x + t.rect.w; ++x)
                ASSERT_EQ(hits[static_cast<std::size_t>(y) * f.width + x]++, 0) << t.rect.text();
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
        EXPECT_LT(changed.size(), 40U);
        EXPECT_GE(check_tiles(changed, moved, c.sampling), c.least_psnr);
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
