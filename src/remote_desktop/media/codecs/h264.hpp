#pragma once
// The H.264 encoder of a shared screen, on OpenH264: each frame is converted to I420 (BT.709,
// limited range) and encoded as one Annex B access unit for real-time streaming (Baseline,
// bitrate rate control, no frame skipping, no periodic IDR: keyframes only when asked).
//
// Module klv_media_codecs (src/remote_desktop/media/codecs/): `H264Encoder` (OpenH264 through its
// C++ interface `ISVCEncoder`, `static_assert`s on the constants it relies on) with `RawEncoder`
// and our own BT.709 limited-range `bgra_to_i420`; `JpegTileEncoder` (64 x 64 tiles merged per band
// into `Rect`s; a keyframe is one TurboJPEG baseline image per band, a delta from
// `jpeg_tiles::plan_delta` copies of the viewer's own picture for rows moved vertically, fills for
// one colour and images for the rest; "jpeg-worker" threads over a shared counter),
// `jpeg_tiles::changed_rects`, `quality_for`, `encode_rect`. It is a window module: it is linked
// into kelvantrim-desktop.so.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "remote_desktop/media/frame.hpp"

class ISVCEncoder;
struct Source_Picture_s;

namespace klv::remote_connect::media {

inline constexpr std::uint32_t kH264LongestSide = 3840;
inline constexpr std::uint32_t kH264ShortestSide = 2160;
inline constexpr std::uint32_t kH264LeastKbps = 100;

// One OpenH264 encoder handle: none, created, or initialised. Dropping it uninitialises and
// destroys the handle.
class RawEncoder {
  public:
    RawEncoder() = default;
    ~RawEncoder() { reset(); }
    RawEncoder(const RawEncoder&) = delete;
    RawEncoder& operator=(const RawEncoder&) = delete;

    // Nothing for 0, else "OpenH264 <operation> failed (<code>)".
    static Status check(int code, std::string_view operation);
    Status set_option(int option, std::int32_t value, std::string_view name);

    void reset();
    ISVCEncoder* handle = nullptr;
    bool initialised = false;
};

// The I420 planes of a picture of w x h, sized (w rounded up to even) x (h rounded up to even):
// Y = (1496 R + 5032 G + 508 B + 135167) >> 13 per pixel, U and V from the rounded mean of each
// 2 x 2 block (two pixels at an odd last column or row, one at the odd corner).
Status bgra_to_i420(const Frame& frame, std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                    std::span<std::uint8_t> v, std::size_t y_stride);

class H264Encoder final : public VideoEncoder {
  public:
    H264Encoder(std::uint32_t frame_rate, std::uint32_t bitrate_kbps, Quality quality);
    ~H264Encoder() override;

    // (Re)opens OpenH264 for pictures of width x height (both already even).
    Status open(std::uint32_t width, std::uint32_t height);
    Result<std::optional<EncodedFrame>> encode(const Frame& frame, bool force_keyframe) override;
    void set_bitrate(std::uint32_t kbps) override;

    std::uint32_t bitrate_kbps() const { return bitrate_kbps_; }
    bool is_open() const { return raw_.initialised; }

    struct Planes {
        std::span<const std::uint8_t> y, u, v;
        std::size_t width = 0, height = 0;  // of the Y plane
    };
    // The planes of the last picture, for tests of the conversion and the edge fill.
    Planes testing_planes() const { return {y_, u_, v_, plane_width_, plane_height_}; }
    // How many bitrate changes reached OpenH264.
    unsigned testing_bitrate_calls() const { return bitrate_calls_; }
    // Stamps the pictures `interval` apart instead of by the time they arrive, and shares each
    // picture among the slices by its size rather than by each thread's measured speed, so that a
    // test that encodes as fast as it can gets the same stream on any machine and at any load.
    void testing_pace(std::chrono::milliseconds interval) { paced_ = interval; }

  private:
    std::vector<std::uint8_t> y_, u_, v_;
    std::size_t plane_width_ = 0;
    std::size_t plane_height_ = 0;
    std::chrono::steady_clock::time_point created_;
    std::optional<std::chrono::milliseconds> paced_;
    long long paced_frames_ = 0;
    RawEncoder raw_;
    struct FrameInfo;
    std::unique_ptr<FrameInfo> frame_info_;
    std::uint32_t open_width_ = 0;
    std::uint32_t open_height_ = 0;
    std::uint32_t frame_rate_;
    std::uint32_t bitrate_kbps_;
    Quality quality_;
    unsigned bitrate_calls_ = 0;
};

}  // namespace klv::remote_connect::media
