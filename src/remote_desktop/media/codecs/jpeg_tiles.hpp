#pragma once
// The JPEG tile encoder, for viewers without H.264: each picture is compared with the one last
// sent in tiles of 64 x 64, the changed tiles of a band are merged into rectangles and each
// rectangle becomes a baseline JFIF image of its own (libjpeg-turbo), on several threads when
// there is enough to do. Payload, big-endian: u16 count, then per rectangle u16 x, y, w, h,
// u32 length and the JPEG bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "remote_desktop/media/frame.hpp"

namespace klv::remote_connect::media {

struct Rect {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
    std::string text() const;  // "Rect { x: 64, y: 128, w: 192, h: 64 }"
};

namespace jpeg_tiles {

inline constexpr std::uint32_t kTile = 64;
inline constexpr std::uint32_t kLargestSide = 65'535;

enum class Subsampling { s420, s444 };

// One worker's reusable state: the rectangle's rows and a TurboJPEG compressor.
class Scratch {
  public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::vector<std::uint8_t> rows;
    void* handle = nullptr;
};

// The rectangles of `frame` that differ from `previous` (rows of width * 4 bytes), band by band;
// every tile when `full`.
std::vector<Rect> changed_rects(const Frame& frame, const std::vector<std::uint8_t>& previous,
                                bool full);
// The JPEG quality for `quality` at `bitrate_kbps` on a picture of w x h: 50/70/85, lowered by
// 30, 20 or 10 below a quarter, a half or three quarters of the target bitrate, at least 25.
int quality_for(Quality quality, std::uint32_t bitrate_kbps, std::uint32_t width,
                std::uint32_t height);
Subsampling subsampling_for(Quality quality);
Result<std::vector<std::uint8_t>> encode_rect(const Frame& frame, const Rect& rect, int quality,
                                              Subsampling subsampling, Scratch& scratch);

}  // namespace jpeg_tiles

class JpegTileEncoder final : public VideoEncoder {
  public:
    JpegTileEncoder(std::uint32_t bitrate_kbps, Quality quality, unsigned threads);
    Result<std::optional<EncodedFrame>> encode(const Frame& frame, bool force_keyframe) override;
    void set_bitrate(std::uint32_t kbps) override { bitrate_kbps_ = kbps; }

    const std::vector<std::uint8_t>& testing_previous() const { return previous_; }

  private:
    Result<std::vector<std::vector<std::uint8_t>>> encode_all(const Frame& frame,
                                                              const std::vector<Rect>& rects,
                                                              int quality,
                                                              jpeg_tiles::Subsampling sub);

    std::vector<std::uint8_t> previous_;
    std::uint32_t previous_width_ = 0;
    std::uint32_t previous_height_ = 0;
    unsigned threads_;
    std::uint32_t bitrate_kbps_;
    Quality quality_;
    jpeg_tiles::Scratch scratch_;  // the calling thread's
};

}  // namespace klv::remote_connect::media
