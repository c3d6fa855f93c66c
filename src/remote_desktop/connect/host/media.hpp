#pragma once
// The thread "connect-capture" of a hosted session: the shared display captured, scaled to at
// most 3840 x 2160, encoded and cut into record-sized payloads for the session, paced by the
// quality's frame interval and by the viewer's acknowledgements, with the pointer's position.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "remote_desktop/connect/host/queues.hpp"
#include "remote_desktop/media/frame.hpp"
#include "remote_desktop/media/records.hpp"
#include "remote_desktop/media/x11/capture.hpp"

namespace klv::remote_connect::host {

struct MediaKeyframe {};
struct MediaDisplay {
    std::uint32_t index = 0;
};
struct MediaQuality {
    media::Quality quality = media::Quality::balanced;
};
struct MediaBitrate {
    std::uint32_t kbps = 0;
};
using MediaCommand = std::variant<MediaKeyframe, MediaDisplay, MediaQuality, MediaBitrate>;

struct OutDisplay {
    media::DisplayInfo display;
};
struct OutFormat {
    std::uint32_t display = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    media::Codec codec = media::Codec::jpeg;
};
struct OutVideo {
    std::vector<std::uint8_t> data;
    std::uint64_t timestamp_us = 0;
    std::uint32_t seq = 0;
    bool keyframe = false;
};
struct OutCursor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = false;
    bool operator==(const OutCursor&) const = default;
};
struct OutStopped {
    std::string text;
};
using MediaOut = std::variant<OutDisplay, OutFormat, OutVideo, OutCursor, OutStopped>;

inline constexpr std::size_t kMediaOutCapacity = 8;

// What the loop reaches outside itself; the defaults are this computer's X server and encoders.
struct MediaWorld {
    clock::Clock* clock = &clock::system();
    std::function<Result<std::unique_ptr<media::x11::Capturer>>(std::uint32_t)> open_capturer;
    std::function<Result<std::vector<media::DisplayInfo>>()> list_displays;
    // The encoder for a picture size, already opened where the codec needs it.
    std::function<Result<std::unique_ptr<media::VideoEncoder>>(
        media::Codec, std::uint32_t kbps, media::Quality, std::uint32_t w, std::uint32_t h)>
        make_encoder;
    // The pointer in root coordinates, nothing when it is not on this screen or cannot be read.
    std::function<std::optional<std::pair<std::int32_t, std::int32_t>>()> pointer;
};
MediaWorld system_media_world();

struct MediaLoopArgs {
    media::Codec codec = media::Codec::jpeg;
    std::uint32_t display = 0;
    media::Quality quality = media::Quality::balanced;
    std::shared_ptr<Mailbox<MediaCommand>> commands;
    std::shared_ptr<BoundedMailbox<MediaOut>> out;
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight;
    clock::Mono::time_point started;
};

// Runs on the calling thread until the commands close, the session stops taking values, or the
// loop gives up after sending OutStopped.
void media_loop(MediaLoopArgs args, MediaWorld world = system_media_world());

}  // namespace klv::remote_connect::host
