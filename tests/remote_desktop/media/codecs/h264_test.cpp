// The H.264 encoder against ffprobe, ffmpeg and OpenH264's own decoder.
#include "remote_desktop/media/codecs/h264.hpp"

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "remote_desktop/media/desktop_sequence.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::remote_connect::media {
namespace {

Frame solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
    }
    Frame f;
    EXPECT_TRUE(f.copy_from_rows(w, h, px, static_cast<std::size_t>(w) * 4));
    return f;
}

// NAL unit types of one Annex B access unit.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
    std::vector<int> types;
    for (std::size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back(au[i + 3] & 0x1F);
            i += 3;
        }
    }
    return types;
}

std::size_t slices(const std::vector<std::uint8_t>& au) {
    std::size_t n = 0;
    for (int t : nal_types(au))
        n += (t == 1 || t == 5) ? 1 : 0;
    return n;
}

// OpenH264's decoder, for the decoded planes.
class Decoder {
  public:
    Decoder() {
        EXPECT_EQ(WelsCreateDecoder(&dec_), 0);
        SDecodingParam p{};
        p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        EXPECT_EQ(dec_->Initialize(&p), 0);
    }
    ~Decoder() {
        dec_->Uninitialize();
        WelsDestroyDecoder(dec_);
    }
    // The decoded Y plane (rows of `width`), empty when no picture came out.
    std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& au, int& width, int& height,
                                     std::vector<std::uint8_t>* u = nullptr) {
        unsigned char* data[3] = {};
        SBufferInfo info{};
        dec_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), data, &info);
        std::vector<std::uint8_t> y;
        if (info.iBufferStatus != 1) return y;
        width = info.UsrData.sSystemBuffer.iWidth;
        height = info.UsrData.sSystemBuffer.iHeight;
        const int stride = info.UsrData.sSystemBuffer.iStride[0];
        for (int r = 0; r < height; ++r)
            y.insert(y.end(), data[0] + r * stride, data[0] + r * stride + width);
        if (u) {
            u->clear();
            const int cs = info.UsrData.sSystemBuffer.iStride[1];
            for (int r = 0; r < height / 2; ++r)
                u->insert(u->end(), data[1] + r * cs, data[1] + r * cs + width / 2);
            for (int r = 0; r < height / 2; ++r)
                u->insert(u->end(), data[2] + r * cs, data[2] + r * cs + width / 2);
        }
        return y;
    }

  private:
    ISVCDecoder* dec_ = nullptr;
};

double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

TEST(H264Encoder, ConversionOfPureColoursAndTheOddEdges) {
    struct Case {
        std::uint8_t b, g, r, y, u, v;
    };
    const Case cases[] = {
        {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}, {0, 0, 255, 63, 102, 240}};
    for (const auto& c : cases) {
        H264Encoder enc(30, 6000, Quality::balanced);
        auto out = enc.encode(solid(64, 48, c.b, c.g, c.r), false);
        ASSERT_TRUE(out) << out.error().message();
        const auto planes = enc.testing_planes();
        for (auto y : planes.y)
            ASSERT_EQ(y, c.y);
        for (auto u : planes.u)
            ASSERT_EQ(u, c.u);
        for (auto v : planes.v)
            ASSERT_EQ(v, c.v);
        // And what a decoder makes of it.
        ASSERT_TRUE(*out);
        Decoder dec;
        int w = 0, h = 0;
        std::vector<std::uint8_t> uv;
        auto y = dec.decode((*out)->bytes, w, h, &uv);
        ASSERT_EQ(w, 64);
        ASSERT_EQ(h, 48);
        for (auto v : y)
            ASSERT_NEAR(v, c.y, 2);
        for (std::size_t i = 0; i < uv.size(); ++i)
            ASSERT_NEAR(uv[i], i < uv.size() / 2 ? c.u : c.v, 2);
    }

    // 1365 x 767: the even planes repeat the last column and row; the partial blocks' chroma
    // comes from two pixels, the corner's from one.
    test::DesktopSequence seq(1365, 767);
    Frame f;
    seq.draw(3, f);
    // Distinct colours in the last column, the last row and the corner.
    auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g,
                   std::uint8_t r) {
        std::uint8_t* p = f.pixels.data() + y * f.stride + x * 4;
        p[0] = b;
        p[1] = g;
        p[2] = r;
    };
    put(1364, 0, 0, 0, 255);
    put(1364, 1, 0, 0, 0);
    put(0, 766, 255, 0, 0);
    put(1, 766, 0, 255, 0);
    put(1364, 766, 255, 255, 255);
    H264Encoder enc(30, 6000, Quality::balanced);
    ASSERT_TRUE(enc.encode(f, false));
    const auto p = enc.testing_planes();
    ASSERT_EQ(p.width, 1366U);
    ASSERT_EQ(p.height, 768U);
    for (std::size_t row = 0; row < 767; ++row)
        ASSERT_EQ(p.y[row * 1366 + 1365], p.y[row * 1366 + 1364]) << row;
    for (std::size_t x = 0; x < 1366; ++x)
        ASSERT_EQ(p.y[767 * 1366 + x], p.y[766 * 1366 + x]) << x;
    auto u_of = [](int r, int g, int b) {
        return (-824 * r - 2774 * g + 3598 * b + 1052671) >> 13;
    };
    auto v_of = [](int r, int g, int b) { return (3598 * r - 3268 * g - 330 * b + 1052671) >> 13; };
    // Last column, first block: red over black, (a + b) >> 1.
    EXPECT_EQ(p.u[682], u_of(127, 0, 0));
    EXPECT_EQ(p.v[682], v_of(127, 0, 0));
    // Last row, first block: blue beside green, (a + b + 1) >> 1.
    EXPECT_EQ(p.u[383 * 683], u_of(0, 128, 128));
    EXPECT_EQ(p.v[383 * 683], v_of(0, 128, 128));
    // The corner: white alone.
    EXPECT_EQ(p.u[383 * 683 + 682], 128);
    EXPECT_EQ(p.v[383 * 683 + 682], 128);
}

TEST(H264Encoder, RefusedSizesAndTheBitrateFloor) {
    H264Encoder enc(30, 6000, Quality::balanced);
    auto big = enc.encode(solid(3841, 2000, 1, 2, 3), false);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "3842x2000 exceeds the H.264 encoder's 3840x2160 limit");
    EXPECT_FALSE(enc.is_open());
    Frame empty;
    auto none = enc.encode(empty, true);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "empty frame");
    EXPECT_FALSE(enc.is_open());
    // Portrait within the limit opens.
    EXPECT_TRUE(enc.open(2160, 3840));

    enc.set_bitrate(50);
    EXPECT_EQ(enc.bitrate_kbps(), 100U);
    enc.set_bitrate(100);
    EXPECT_EQ(enc.testing_bitrate_calls(), 1U);
    enc.set_bitrate(8000);
    EXPECT_EQ(enc.testing_bitrate_calls(), 2U);
    // A closed encoder keeps the value for its next opening.
    H264Encoder closed(30, 6000, Quality::speed);
    closed.set_bitrate(4'000'000);
    EXPECT_EQ(closed.bitrate_kbps(), 4'000'000U);
    EXPECT_EQ(closed.testing_bitrate_calls(), 0U);
    // 4e9 bit/s is limited to 2^31 - 1, which OpenH264 refuses: the failure is named, and the
    // encoder stays closed.
    auto opened = closed.open(640, 480);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "OpenH264 InitializeExt failed (1)");
    EXPECT_FALSE(closed.is_open());
    closed.set_bitrate(2000);
    EXPECT_TRUE(closed.open(640, 480));
}

struct Stream {
    std::vector<std::vector<std::uint8_t>> units;
    std::vector<bool> idr;
    double min_psnr = 99;
    double mean_psnr = 0;
    std::size_t bytes = 0;
};

// Encodes `frames` pictures of the sequence, forcing keyframes at the listed indexes, and
// decodes each unit with OpenH264 against the encoder's own Y plane.
Stream encode_sequence(std::uint32_t w, std::uint32_t h, Quality q, std::uint32_t kbps, int frames,
                       std::vector<int> forced = {}) {
    Stream s;
    test::DesktopSequence seq(w, h);
    const std::uint32_t fps = q == Quality::speed ? 60 : 30;
    H264Encoder enc(fps, kbps, q);
    enc.testing_pace(std::chrono::milliseconds(1000 / fps));
    Decoder dec;
    Frame f;
    for (int n = 0; n < frames; ++n) {
        seq.draw(static_cast<std::uint32_t>(n), f);
        const bool force = std::find(forced.begin(), forced.end(), n) != forced.end();
        auto out = enc.encode(f, force);
        EXPECT_TRUE(out) << out.error().message();
        if (!out || !*out) continue;
        s.units.push_back((*out)->bytes);
        s.idr.push_back((*out)->keyframe);
        s.bytes += (*out)->bytes.size();
        int dw = 0, dh = 0;
        auto y = dec.decode((*out)->bytes, dw, dh);
        const auto planes = enc.testing_planes();
        const double p = y.size() == planes.y.size() ? psnr(y, planes.y) : 0;
        s.min_psnr = std::min(s.min_psnr, p);
        s.mean_psnr += p / frames;
    }
    return s;
}

std::string run_ok(const std::vector<std::string>& argv) {
    auto r = test::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
    return r.out + r.err;
}

TEST(H264Encoder, AStreamThatFfmpegReadsAsBaselineBt709) {
    test::TempDir dir;
    const std::uint32_t w = 1280, h = 720;
    Stream s = encode_sequence(w, h, Quality::balanced,
                               target_bitrate_kbps(Quality::balanced, w, h), 300, {100, 250});
    ASSERT_EQ(s.units.size(), 300U);
    const auto file = dir / "stream.h264";
    {
        std::ofstream out(file, std::ios::binary);
        for (const auto& u : s.units)
            out.write(reinterpret_cast<const char*>(u.data()),
                      static_cast<std::streamsize>(u.size()));
    }
    const std::string info =
        run_ok({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "stream=profile,color_range,color_primaries,color_transfer,"
                "color_space,width,height",
                "-of", "default=nw=1", file.string()});
    EXPECT_TRUE(info.find("profile=Constrained Baseline") != std::string::npos ||
                info.find("profile=Baseline") != std::string::npos)
        << info;
    for (const char* want : {"color_range=tv", "color_primaries=bt709", "color_transfer=bt709",
                             "color_space=bt709", "width=1280", "height=720"})
        EXPECT_NE(info.find(want), std::string::npos) << want << " in " << info;

    // Key frames exactly at the first and the forced pictures.
    const std::string frames =
        run_ok({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "frame=key_frame", "-of", "csv=p=0", file.string()});
    std::istringstream lines(frames);
    std::vector<int> keys;
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line == "1") keys.push_back(n);
        ++n;
    }
    EXPECT_EQ(n, 300);
    EXPECT_EQ(keys, (std::vector<int>{0, 100, 250}));
    for (std::size_t i = 0; i < s.idr.size(); ++i)
        EXPECT_EQ(s.idr[i], i == 0 || i == 100 || i == 250) << i;

    auto decoded = test::run_process(
        {"/usr/bin/ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.exit_code, 0);
    EXPECT_EQ(decoded.err, "");

    // One slice per encoder thread at this size.
    const std::size_t threads = std::clamp(available_processors(), 1U, 4U);
    for (const auto& u : s.units)
        ASSERT_EQ(slices(u), threads);
    EXPECT_GE(s.mean_psnr, 30.0);
}

TEST(H264Encoder, QualityAndBitrateShapeTheStream) {
    const Stream quality = encode_sequence(1280, 720, Quality::quality,
                                           target_bitrate_kbps(Quality::quality, 1280, 720), 60);
    EXPECT_GE(quality.mean_psnr, 36.0);
    const Stream speed = encode_sequence(1280, 720, Quality::speed,
                                         target_bitrate_kbps(Quality::speed, 1280, 720), 60);
    EXPECT_GE(speed.mean_psnr, 30.0);
    // Below 640 x 480: one slice.
    const Stream small = encode_sequence(320, 240, Quality::balanced, 1500, 5);
    for (const auto& u : small.units)
        EXPECT_EQ(slices(u), 1U);

    const Stream low = encode_sequence(1920, 1080, Quality::balanced, 1000, 120);
    const Stream high = encode_sequence(1920, 1080, Quality::balanced, 8000, 120);
    EXPECT_GE(high.bytes, 4 * low.bytes) << low.bytes << " vs " << high.bytes;
}

}  // namespace
}  // namespace klv::remote_connect::media
