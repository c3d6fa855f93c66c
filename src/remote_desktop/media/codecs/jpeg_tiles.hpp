#pragma once
// The JPEG tile encoder, for viewers without H.264: each picture is compared with the one last
// sent in tiles of 64 x 64. A keyframe sends every band as baseline JFIF images (libjpeg-turbo).
// Otherwise only what changed goes out: rows that moved vertically (a scrolling text) become a
// copy of the viewer's own picture, rectangles of one colour a fill, and the rest of each changed
// tile's changed rows JPEG images, encoded on several threads when there is enough to do.
//
// Payload, big-endian: u16 count, then per entry u16 x, y, w, h (the rectangle drawn) and a u32
// that says what follows:
// - below 0xFFFF0000: the length of a JPEG image of exactly w x h pixels, then its bytes;
// - kCopyMark: u16 source x, u16 source y: the w x h pixels there on the viewer's picture as it
//   was before this payload are drawn at x, y;
// - kFillMark: red, green, blue and a zero byte: the rectangle is filled with that colour.
// Entries are drawn in order: copies first (so a payload cut between entries still has them all
// in its first part), then fills, then images. No rectangles overlap but for an image over fills,
// which it then covers.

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
inline constexpr std::uint32_t kCopyMark = 0xFFFF'FFFF;
inline constexpr std::uint32_t kFillMark = 0xFFFF'FFFE;
inline constexpr std::uint32_t kFirstMark = kTileMarks;
// The farthest a copy reaches, in rows up or down.
inline constexpr std::uint32_t kLongestShift = 512;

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

enum class Kind : std::uint8_t { copy, fill, jpeg };
struct Entry {
    Kind kind = Kind::jpeg;
    Rect rect;
    std::uint32_t from_x = 0, from_y = 0;       // copy
    std::uint8_t red = 0, green = 0, blue = 0;  // fill
    bool operator==(const Entry&) const = default;
};
// What to send for the change from `previous` (rows of width * 4 bytes) to `frame`, given the
// changed rectangles of `changed_rects`: copies first, then fills, then the JPEG rectangles.
// Applied in that order to a picture equal to `previous`, with the JPEG rectangles taken from
// `frame`, the entries give `frame` exactly. `lossy` holds a byte per tile, row by row: not 0
// where the viewer's picture came from an image and may differ from `previous`; a changed lossy
// tile is redrawn whole (but for its copied rows), and `lossy` follows the entries.
std::vector<Entry> plan_delta(const Frame& frame, const std::vector<std::uint8_t>& previous,
                              const std::vector<Rect>& changed, std::vector<std::uint8_t>& lossy);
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
    std::vector<std::uint8_t> lossy_;  // per tile, see plan_delta
    std::uint32_t previous_width_ = 0;
    std::uint32_t previous_height_ = 0;
    unsigned threads_;
    std::uint32_t bitrate_kbps_;
    Quality quality_;
    jpeg_tiles::Scratch scratch_;  // the calling thread's
};

}  // namespace klv::remote_connect::media
