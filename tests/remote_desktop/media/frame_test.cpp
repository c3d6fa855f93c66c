// Frames, the target bitrate, the sent size, the scaler and the payload split.
#include "remote_desktop/media/frame.hpp"

#include <gtest/gtest.h>

#include "base/threads.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace klv::remote_connect::media {
namespace {

Frame solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
        px[i + 3] = 0;
    }
    Frame f;
    EXPECT_TRUE(f.copy_from_rows(w, h, px, static_cast<std::size_t>(w) * 4));
    return f;
}

// A picture whose every byte depends on its place, so that a misplaced row or column shows.
Frame pattern(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (int k = 0; k < 4; ++k)
                px[(static_cast<std::size_t>(y) * w + x) * 4 + k] =
                    static_cast<std::uint8_t>((x * 7 + y * 13 + k * 61) ^ (x * y));
    Frame f;
    EXPECT_TRUE(f.copy_from_rows(w, h, px, static_cast<std::size_t>(w) * 4));
    return f;
}

TEST(MediaFrames, CopyFromRowsChecksTheSource) {
    std::vector<std::uint8_t> src(3 * 20, 0);
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<std::uint8_t>(i);
    Frame f;
    // A padded stride: 2 pixels (8 bytes) of each 20-byte row.
    ASSERT_TRUE(f.copy_from_rows(2, 3, src, 20));
    EXPECT_EQ(f.stride, 8U);
    ASSERT_EQ(f.pixels.size(), 24U);
    EXPECT_EQ(f.pixels[8], 20);
    EXPECT_EQ(f.pixels[23], 47);
    EXPECT_EQ(f.row(2)[0], 40);
    // The buffer is refilled in place, shrinking with the picture.
    ASSERT_TRUE(f.copy_from_rows(1, 1, src, 4));
    EXPECT_EQ(f.pixels.size(), 4U);

    auto short_stride = f.copy_from_rows(2, 3, src, 7);
    ASSERT_FALSE(short_stride);
    EXPECT_EQ(short_stride.error().message(),
              "source buffer too small for 2x3 (stride 7, 60 bytes)");
    auto short_source = f.copy_from_rows(5, 3, src, 24);
    ASSERT_FALSE(short_source);
    EXPECT_EQ(short_source.error().message(),
              "source buffer too small for 5x3 (stride 24, 60 bytes)");
    auto overflow = f.copy_from_rows(1, 3, src, SIZE_MAX / 2);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message(), "frame size overflows");

    ASSERT_TRUE(f.copy_from_rows(1920, 0, {}, 0));
    EXPECT_TRUE(f.pixels.empty());
    EXPECT_EQ(f.height, 0U);
}

TEST(MediaFrames, TargetBitrateFollowsThePictureSize) {
    struct Case {
        Quality q;
        std::uint32_t w, h, kbps;
    };
    const Case cases[] = {
        {Quality::speed, 1920, 1080, 2000},     {Quality::balanced, 1920, 1080, 6000},
        {Quality::quality, 1920, 1080, 12000},  {Quality::speed, 3840, 2160, 8000},
        {Quality::balanced, 3840, 2160, 24000}, {Quality::quality, 3840, 2160, 48000},
        {Quality::speed, 640, 480, 500},        {Quality::balanced, 640, 480, 1500},
        {Quality::quality, 640, 480, 3000},     {Quality::balanced, 0, 0, 1500},
        {Quality::balanced, 2560, 1440, 10666}, {Quality::quality, 7680, 4320, 48000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(target_bitrate_kbps(c.q, c.w, c.h), c.kbps) << c.w << "x" << c.h;
}

TEST(MediaFrames, LargePicturesAreSentSmaller) {
    struct Case {
        Size in, out;
    };
    const Case cases[] = {
        {{5120, 2880}, {3840, 2160}},
        {{3840, 2400}, {3456, 2160}},
        {{2160, 3840}, {2160, 3840}},
        {{7680, 1080}, {3840, 540}},
        {{3840, 2160}, {3840, 2160}},
        {{100000, 1}, {3839, 1}},
        {{0, 0}, {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scaled_size(c.in.width, c.in.height), c.out) << c.in.width << "x" << c.in.height;
}

TEST(MediaFrames, ScalerTablesAndHandComputedPixels) {
    const auto t = scale::axis_table(5120, 3840);
    ASSERT_EQ(t.size(), 3840U);
    EXPECT_EQ(t[0], (scale::Tap{0, 1, 43}));  // c = 0.1666..., round(42.67)
    EXPECT_EQ(t[3839].i1, 5119U);
    for (const auto& tap : scale::axis_table(1, 7))
        EXPECT_EQ(tap, (scale::Tap{0, 0, 0}));

    // 2x2 to 1x1: the centre, all four weights 128.
    std::vector<std::uint8_t> px = {0,  10, 200, 255, 100, 20, 0, 255,
                                    50, 30, 100, 0,   250, 41, 1, 0};
    Frame src;
    ASSERT_TRUE(src.copy_from_rows(2, 2, px, 8));
    Frame out;
    scale::scale_with(src, out, {1, 1});
    ASSERT_EQ(out.pixels.size(), 4U);
    // (a + b + c + d) * 16384 + 32768 >> 16, per byte.
    EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{100, 25, 75, 128}));

    // A source one pixel wide: every target column repeats it.
    std::vector<std::uint8_t> column = {1, 2, 3, 4, 9, 8, 7, 6};
    ASSERT_TRUE(src.copy_from_rows(1, 2, column, 4));
    scale::scale_with(src, out, {3, 2});
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x)
            EXPECT_EQ(std::memcmp(out.row(y).data() + x * 4, column.data() + y * 4, 4), 0);
}

TEST(MediaFrames, ScalingIsTheSameOnAnyNumberOfThreads) {
    const Frame src = pattern(1283, 761);
    Frame one, eight, three;
    scale::scale_with_threads(src, one, {997, 643}, 1);
    scale::scale_with_threads(src, eight, {997, 643}, 8);
    scale::scale_with_threads(src, three, {997, 643}, 3);
    EXPECT_EQ(one.stride, 997U * 4);
    EXPECT_EQ(one.pixels, eight.pixels);
    EXPECT_EQ(one.pixels, three.pixels);
    {
        // Bands whose thread cannot start are scaled on the calling thread.
        threads::testing::fail_spawns_named("scale-worker");
        Frame fallback;
        scale::scale_with_threads(src, fallback, {997, 643}, 8);
        EXPECT_EQ(fallback.pixels, one.pixels);
        threads::testing::fail_spawns_named(std::nullopt);
    }

    const Frame grey = solid(5120, 2880, 17, 128, 250);
    Frame scaled;
    scale::scale_with(grey, scaled, scaled_size(5120, 2880));
    ASSERT_EQ(scaled.width, 3840U);
    ASSERT_EQ(scaled.height, 2160U);
    const Frame expect = solid(3840, 2160, 17, 128, 250);
    EXPECT_EQ(scaled.pixels, expect.pixels);

    // An empty source leaves the target sized and untouched.
    Frame empty;
    scale::scale_with(empty, scaled, {4, 4});
    EXPECT_EQ(scaled.pixels.size(), 64U);
}

// A JPEG tile payload of the given image sizes (each tile's data filled with its index).
std::vector<std::uint8_t> tiles(const std::vector<std::size_t>& sizes, int count = -1) {
    std::vector<std::uint8_t> p;
    const std::size_t n = count < 0 ? sizes.size() : static_cast<std::size_t>(count);
    p.push_back(static_cast<std::uint8_t>(n >> 8));
    p.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::size_t len = sizes[i];
        std::uint8_t header[12] = {0,
                                   static_cast<std::uint8_t>(i),
                                   0,
                                   0,
                                   0,
                                   64,
                                   0,
                                   64,
                                   static_cast<std::uint8_t>(len >> 24),
                                   static_cast<std::uint8_t>(len >> 16),
                                   static_cast<std::uint8_t>(len >> 8),
                                   static_cast<std::uint8_t>(len)};
        p.insert(p.end(), header, header + 12);
        p.insert(p.end(), len, static_cast<std::uint8_t>(i));
    }
    return p;
}

TEST(MediaFrames, SplitEncodedCutsBetweenTiles) {
    // Exactly the limit: 2 + 12 + 2,097,108.
    const auto exact = tiles({2'097'108});
    ASSERT_EQ(exact.size(), kPayloadLimit);
    auto kept = split_encoded(Codec::jpeg, exact);
    ASSERT_TRUE(kept) << kept.error().message();
    ASSERT_EQ(kept->size(), 1U);
    EXPECT_EQ(kept->front(), exact);

    // One byte more, in two tiles of about 1 MB: one payload each, each counting 1.
    const auto two = tiles({1'048'554, 1'048'543});
    ASSERT_EQ(two.size(), kPayloadLimit + 1);
    auto split = split_encoded(Codec::jpeg, two);
    ASSERT_TRUE(split) << split.error().message();
    ASSERT_EQ(split->size(), 2U);
    EXPECT_EQ(split->at(0).size(), 2U + 12 + 1'048'554);
    EXPECT_EQ(split->at(1).size(), 2U + 12 + 1'048'543);
    for (const auto& piece : *split) {
        EXPECT_EQ(piece[0], 0);
        EXPECT_EQ(piece[1], 1);
    }
    EXPECT_TRUE(
        std::equal(split->at(1).begin() + 2, split->at(1).end(), two.begin() + 14 + 1'048'554));

    // Greedy packing: small tiles fill a piece before the next one starts.
    auto packed = split_encoded(Codec::jpeg, tiles({700'000, 700'000, 700'000, 700'000, 10}));
    ASSERT_TRUE(packed) << packed.error().message();
    ASSERT_EQ(packed->size(), 2U);
    EXPECT_EQ(packed->at(0)[1], 2);
    EXPECT_EQ(packed->at(1)[1], 3);

    struct Case {
        Codec codec;
        std::vector<std::uint8_t> payload;
        std::string error;
    };
    std::vector<std::uint8_t> truncated_jpeg = tiles({1'500'000, 700'000});
    truncated_jpeg.resize(truncated_jpeg.size() - 1);
    std::vector<std::uint8_t> zero = tiles({2'200'000});
    zero[0] = zero[1] = 0;
    std::vector<std::uint8_t> trailing = tiles({1'500'000, 700'000});
    trailing.push_back(0);
    std::vector<std::uint8_t> three_headers = tiles({1'500'000, 700'000, 5}, 3);
    three_headers.resize(three_headers.size() - 1);
    const Case cases[] = {
        {Codec::jpeg, tiles({1'500'000, 700'000}, 3), "truncated"},
        {Codec::jpeg, truncated_jpeg, "truncated JPEG"},
        {Codec::jpeg, three_headers, "truncated JPEG"},
        {Codec::jpeg, trailing, "trailing bytes"},
        {Codec::jpeg, zero, "trailing bytes"},
        {Codec::jpeg, tiles({2'097'109}),
         "a 2097121-byte JPEG tile exceeds the 2097122-byte payload limit"},
        {Codec::h264, std::vector<std::uint8_t>(2'500'000),
         "a 2500000-byte H264 frame exceeds the 2097122-byte payload limit"},
    };
    for (const auto& c : cases) {
        auto r = split_encoded(c.codec, c.payload);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    // Copies and fills carry 4 bytes where an image would be; a cut keeps them in the first
    // piece, before the images it cuts between.
    std::vector<std::uint8_t> marked = tiles({1'500'000, 700'000});
    marked[1] = 4;
    const std::uint8_t copy[16] = {0, 0, 0, 8, 0, 64, 0, 56, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 12};
    const std::uint8_t fill[16] = {0, 64, 0, 0, 0, 8, 0, 8, 0xFF, 0xFF, 0xFF, 0xFE, 9, 8, 7, 0};
    marked.insert(marked.begin() + 2, fill, fill + 16);
    marked.insert(marked.begin() + 2, copy, copy + 16);
    auto with_marks = split_encoded(Codec::jpeg, marked);
    ASSERT_TRUE(with_marks) << with_marks.error().message();
    ASSERT_EQ(with_marks->size(), 2U);
    EXPECT_EQ(with_marks->at(0)[1], 3);
    EXPECT_TRUE(std::equal(copy, copy + 16, with_marks->at(0).begin() + 2));
    EXPECT_EQ(with_marks->at(0).size(), 2U + 16 + 16 + 12 + 1'500'000);
    EXPECT_EQ(with_marks->at(1).size(), 2U + 12 + 700'000);
    // An H.264 unit within the limit passes whole.
    auto h264 = split_encoded(Codec::h264, std::vector<std::uint8_t>(kPayloadLimit, 1));
    ASSERT_TRUE(h264);
    EXPECT_EQ(h264->size(), 1U);
}

TEST(MediaFrames, AvailableProcessorsIsTheAffinityCount) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(available_processors(), static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace klv::remote_connect::media
