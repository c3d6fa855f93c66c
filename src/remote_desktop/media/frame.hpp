#pragma once
// What the capturer, the capture loop and both encoders share about pictures: the frame (4 bytes
// per pixel, the X server's 32-bit pixel in little-endian order: blue, green, red, a fourth byte),
// the encoder interface, the target bitrate of a quality and size, the size a picture is sent at
// with the bilinear scaler that shrinks larger ones, and the split of an encoded frame into
// payloads that each fit one record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "remote_desktop/media/records.hpp"

namespace klv::remote_connect::media {

struct Frame {
    std::vector<std::uint8_t> pixels;
    std::size_t stride = 0;  // width * 4 once filled
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Row y (below height): width * 4 bytes from y * stride.
    std::span<const std::uint8_t> row(std::uint32_t y) const {
        return {pixels.data() + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(width) * 4};
    }
    // Fills the frame in place (its buffer is reused) from rows `source_stride` bytes apart.
    Status copy_from_rows(std::uint32_t width, std::uint32_t height,
                          std::span<const std::uint8_t> source, std::size_t source_stride);
};

struct EncodedFrame {
    std::vector<std::uint8_t> bytes;
    bool keyframe = false;  // decodable without earlier payloads
};

class VideoEncoder {
  public:
    virtual ~VideoEncoder() = default;
    // An error, nothing (no output for this picture) or the payload.
    virtual Result<std::optional<EncodedFrame>> encode(const Frame& frame, bool force_keyframe) = 0;
    virtual void set_bitrate(std::uint32_t kbps) = 0;
};

// The processors this process may run on (sched_getaffinity), 1 when that cannot be told.
unsigned available_processors();

// kbit/s a picture of w x h aims at: the quality's base (2000, 6000, 12000 at 1920x1080) scaled by
// the pixel count, kept within a quarter and four times the base.
std::uint32_t target_bitrate_kbps(Quality quality, std::uint32_t width, std::uint32_t height);

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};
inline constexpr std::uint32_t kLongestSentSide = 3840;
inline constexpr std::uint32_t kShortestSentSide = 2160;
// The size a picture is sent at: as it is within 3840 x 2160 (either orientation), else shrunk
// to fit with its proportions kept.
Size scaled_size(std::uint32_t width, std::uint32_t height);

namespace scale {

// One target coordinate's two source neighbours and the weight (0..256) of the second.
struct Tap {
    std::uint32_t i0 = 0;
    std::uint32_t i1 = 0;
    std::uint32_t weight = 0;
    bool operator==(const Tap&) const = default;
};
std::vector<Tap> axis_table(std::uint32_t source_size, std::uint32_t target_size);

// Fills `target` with `source` scaled bilinearly to `size`; below 640 x 480 target pixels on the
// calling thread, else in bands over up to 8 threads ("scale-worker").
void scale_with(const Frame& source, Frame& target, Size size);
// The same with the thread count given (at least 1).
void scale_with_threads(const Frame& source, Frame& target, Size size, unsigned threads);

}  // namespace scale

inline constexpr std::size_t kPayloadLimit = 2'097'122;
// In a JPEG tile payload, an entry whose length field is at or above this is a copy or a fill
// with 4 bytes of its own instead of an image.
inline constexpr std::uint32_t kTileMarks = 0xFFFF'0000;
inline constexpr std::size_t kLargestSplitTile = 2'097'120;

// The payloads to send for one encoded frame: itself when it fits one record, a JPEG tile payload
// cut between tiles otherwise; an H.264 access unit too large for one record is refused.
Result<std::vector<std::vector<std::uint8_t>>> split_encoded(Codec codec,
                                                             std::span<const std::uint8_t> payload);

}  // namespace klv::remote_connect::media
