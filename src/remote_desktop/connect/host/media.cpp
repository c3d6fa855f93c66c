#include "remote_desktop/connect/host/media.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "app/startup_report/startup_report.hpp"
#include "remote_desktop/media/codecs/h264.hpp"
#include "remote_desktop/media/codecs/jpeg_tiles.hpp"

namespace klv::remote_connect::host {
namespace {

using namespace std::chrono_literals;
using clock::Mono;
using media::Codec;
using media::Quality;

constexpr std::uint32_t kWindow = 3;  // more unacknowledged payloads than this make the loop wait
constexpr auto kWindowStep = 4ms;
constexpr auto kFirstPause = 200ms;
constexpr auto kLongestPause = 2000ms;
constexpr auto kGiveUpFirst = 10s;
constexpr auto kGiveUpAfterFrames = 300s;
constexpr auto kEncoderPause = 200ms;
constexpr std::uint32_t kEncoderGiveUp = 5;
constexpr std::uint32_t kBitrateFloor = 300;

Mono::duration frame_interval(Quality q) {
    return q == Quality::speed ? std::chrono::nanoseconds(16'666'000)
                               : std::chrono::nanoseconds(33'333'000);
}

// The process's one connection for reading the pointer, kept between passes and sessions.
std::mutex pointer_mutex;
std::optional<media::x11::Connection> pointer_connection;

std::optional<std::pair<std::int32_t, std::int32_t>> query_pointer() {
    std::lock_guard lock(pointer_mutex);
    if (!pointer_connection) {
        auto opened = media::x11::connect();
        if (!opened) return std::nullopt;
        pointer_connection = std::move(*opened);
    }
    xcb_connection_t* c = pointer_connection->conn.get();
    xcb_generic_error_t* error = nullptr;
    auto* reply =
        xcb_query_pointer_reply(c, xcb_query_pointer(c, pointer_connection->root), &error);
    std::free(error);
    if (!reply) {
        pointer_connection.reset();
        return std::nullopt;
    }
    std::optional<std::pair<std::int32_t, std::int32_t>> at;
    if (reply->same_screen)
        at = std::pair<std::int32_t, std::int32_t>{reply->root_x, reply->root_y};
    std::free(reply);
    return at;
}

struct Give_up {
    Error error;
};

class Loop {
  public:
    Loop(MediaLoopArgs args, MediaWorld world)
        : a_(std::move(args)),
          w_(std::move(world)),
          clock_(*w_.clock),
          display_(a_.display),
          quality_(a_.quality) {}

    void run() {
        deadline_ = clock_.now();
        for (;;) {
            if (!pass()) break;
        }
        capturer_.reset();
        encoder_.reset();
    }

  private:
    enum class Next { go_on, end };

    // False when the loop ends.
    bool pass() {
        if (!apply_commands()) return false;
        if (!capturer_) {
            auto opened = open_capturer();
            if (!opened) return give_up(opened.error());
            if (!*opened) return true;  // paused or switched; the next pass tries again
        }
        if (a_.in_flight->load() > kWindow) {
            clock_.sleep_until(clock_.now() + kWindowStep);
            return true;
        }
        const auto now = clock_.now();
        if (now < deadline_) clock_.sleep_until(deadline_);
        deadline_ = std::max(clock_.now(), deadline_) + frame_interval(quality_);

        auto captured = capturer_->capture(
            std::chrono::duration_cast<std::chrono::milliseconds>(frame_interval(quality_)));
        if (!captured) {
            capturer_.reset();
            encoder_.reset();
            auto pause = unavailable(captured.error());
            if (!pause) return give_up(captured.error());
            clock_.sleep_until(clock_.now() + *pause);
            return true;
        }
        if (outage_) {
            outage_.reset();
            startup_report::write("INFO", "Connect host: the screen can be captured again");
        }
        std::vector<MediaOut> queued;
        const auto& d = capturer_->display();
        if (!announced_ || !(*announced_ == d)) {
            announced_ = d;
            queued.push_back(OutDisplay{d});
        }
        const media::Frame* picture = *captured;
        if (!picture && (want_keyframe_ || !encoder_)) picture = capturer_->last_frame();
        if (picture) {
            if (!encode(*picture, queued)) {
                if (++encoder_failures_ >= kEncoderGiveUp) return give_up(*encoder_error_);
                clock_.sleep_until(clock_.now() + kEncoderPause);
                return report_pointer();
            }
        }
        for (auto& value : queued) {
            if (std::holds_alternative<OutVideo>(value)) a_.in_flight->fetch_add(1);
            if (!a_.out->push(std::move(value))) return false;
        }
        return report_pointer();
    }

    // False when the commands' queue closed.
    bool apply_commands() {
        for (;;) {
            bool closed = false;
            auto command = a_.commands->try_pop(closed);
            if (closed) return false;
            if (!command) return true;
            std::visit([&](auto& c) { apply(c); }, *command);
        }
    }
    void apply(MediaKeyframe&) { want_keyframe_ = true; }
    void apply(MediaDisplay& c) {
        if (c.index == display_) return;
        display_ = c.index;
        capturer_.reset();
    }
    void apply(MediaQuality& c) {
        quality_ = c.quality;
        bitrate_override_.reset();
        bitrate_cap_.reset();
        encoder_.reset();
    }
    void apply(MediaBitrate& c) {
        bitrate_override_ = bitrate_cap_ ? std::min(c.kbps, *bitrate_cap_) : c.kbps;
        if (encoder_) encoder_->set_bitrate(*bitrate_override_);
    }

    // True with a capturer open, false after a pause or a switch of display, the error when the
    // loop must give up.
    Result<bool> open_capturer() {
        auto opened = w_.open_capturer(display_);
        if (opened) {
            capturer_ = std::move(*opened);
            encoder_.reset();
            want_keyframe_ = true;
            return true;
        }
        auto listed = w_.list_displays();
        std::vector<media::DisplayInfo> displays =
            listed ? std::move(*listed) : std::vector<media::DisplayInfo>{};
        const bool present = std::any_of(displays.begin(), displays.end(),
                                         [&](const auto& d) { return d.index == display_; });
        if (!displays.empty() && !present) {
            auto primary = std::find_if(displays.begin(), displays.end(),
                                        [](const auto& d) { return d.primary; });
            display_ = (primary != displays.end() ? *primary : displays.front()).index;
            return false;
        }
        auto pause = unavailable(opened.error());
        if (!pause) return std::unexpected(opened.error());
        clock_.sleep_until(clock_.now() + *pause);
        return false;
    }

    std::optional<Mono::duration> unavailable(const Error& error) {
        Mono::time_point since;
        Mono::duration backoff;
        if (!outage_) {
            startup_report::warn("Connect host: the screen cannot be captured, retrying: " +
                                 error.display());
            since = clock_.now();
            backoff = kFirstPause;
        } else {
            since = outage_->first;
            backoff = std::min<Mono::duration>(outage_->second * 2, kLongestPause);
        }
        const Mono::duration limit =
            ever_captured_ ? Mono::duration(kGiveUpAfterFrames) : Mono::duration(kGiveUpFirst);
        if (clock_.now() - since >= limit) return std::nullopt;
        outage_ = {since, backoff};
        return backoff;
    }

    // False on an encoder failure (kept in encoder_error_); the values go into `queued`.
    bool encode(const media::Frame& picture, std::vector<MediaOut>& queued) {
        ever_captured_ = true;
        const auto elapsed = clock_.now() - a_.started;
        const auto stamp = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
        const auto size = media::scaled_size(picture.width, picture.height);
        const media::Frame* source = &picture;
        if (size.width != picture.width || size.height != picture.height) {
            media::scale::scale_with(picture, scaled_, size);
            source = &scaled_;
        }
        const auto target = media::target_bitrate_kbps(quality_, size.width, size.height);
        const auto current = bitrate_override_ ? std::min(target, *bitrate_override_) : target;
        if (!encoder_ || encoded_width_ != size.width || encoded_height_ != size.height) {
            encoder_.reset();
            auto made = w_.make_encoder(a_.codec, current, quality_, size.width, size.height);
            if (!made) return encoder_failed(made.error(), queued);
            encoder_ = std::move(*made);
            encoded_width_ = size.width;
            encoded_height_ = size.height;
            want_keyframe_ = true;
            queued.push_back(OutFormat{display_, size.width, size.height, a_.codec});
        }
        auto encoded = encoder_->encode(*source, want_keyframe_);
        if (!encoded) return encoder_failed(encoded.error(), queued);
        if (!*encoded) return true;
        encoder_failures_ = 0;
        auto pieces = media::split_encoded(a_.codec, (*encoded)->bytes);
        if (!pieces) {
            const auto lowered = std::max(std::min(target, kBitrateFloor), current / 2);
            startup_report::warn("Connect host: " + pieces.error().display() +
                                 "; bitrate lowered to " + std::to_string(lowered) + " kbps");
            bitrate_cap_ = bitrate_override_ = lowered;
            encoder_->set_bitrate(lowered);
            want_keyframe_ = true;
            return true;
        }
        want_keyframe_ = false;
        bool first = true;
        for (auto& piece : *pieces) {
            queued.push_back(
                OutVideo{std::move(piece), stamp, ++seq_, first && (*encoded)->keyframe});
            first = false;
        }
        return true;
    }
    bool encoder_failed(const Error& error, std::vector<MediaOut>& queued) {
        // What this pass queued is dropped; a display report among it must come again, or the
        // session would never learn the display and would drop every input.
        if (std::ranges::any_of(
                queued, [](const MediaOut& v) { return std::holds_alternative<OutDisplay>(v); }))
            announced_.reset();
        queued.clear();
        encoder_.reset();
        encoder_error_ = error;
        return false;
    }

    bool report_pointer() {
        if (!capturer_) return true;
        const auto& d = capturer_->display();
        OutCursor report{0, 0, false};
        if (auto at = w_.pointer()) {
            const std::int64_t x = at->first - d.x;
            const std::int64_t y = at->second - d.y;
            if (x >= 0 && y >= 0 && x < d.width && y < d.height) {
                report = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), true};
                if (encoded_width_ != d.width && encoded_width_ != 0 && d.width != 0)
                    report.x = static_cast<std::int32_t>(x * encoded_width_ / d.width);
                if (encoded_height_ != d.height && encoded_height_ != 0 && d.height != 0)
                    report.y = static_cast<std::int32_t>(y * encoded_height_ / d.height);
            }
        }
        if (last_cursor_ == report) return true;
        last_cursor_ = report;
        return a_.out->push(report);
    }

    bool give_up(const Error& error) {
        a_.out->push(OutStopped{error.display()});
        return false;
    }

    MediaLoopArgs a_;
    MediaWorld w_;
    clock::Clock& clock_;
    Mono::time_point deadline_;
    media::Frame scaled_;
    std::optional<media::DisplayInfo> announced_;
    std::optional<std::uint32_t> bitrate_override_;
    std::optional<std::uint32_t> bitrate_cap_;
    std::optional<std::pair<Mono::time_point, Mono::duration>> outage_;
    std::unique_ptr<media::x11::Capturer> capturer_;
    std::unique_ptr<media::VideoEncoder> encoder_;
    std::optional<Error> encoder_error_;
    std::uint32_t encoded_width_ = 0;
    std::uint32_t encoded_height_ = 0;
    std::optional<OutCursor> last_cursor_;
    std::uint32_t display_;
    std::uint32_t seq_ = 0;
    std::uint32_t encoder_failures_ = 0;
    bool want_keyframe_ = true;
    bool ever_captured_ = false;
    Quality quality_;
};

}  // namespace

MediaWorld system_media_world() {
    MediaWorld w;
    w.open_capturer =
        [clock = w.clock](std::uint32_t index) -> Result<std::unique_ptr<media::x11::Capturer>> {
        auto opened = media::x11::X11Capturer::open(index, *clock);
        if (!opened) return std::unexpected(opened.error());
        return std::unique_ptr<media::x11::Capturer>(std::move(*opened));
    };
    w.list_displays = [] { return media::x11::list_displays(); };
    w.make_encoder = [](Codec codec, std::uint32_t kbps, Quality quality, std::uint32_t width,
                        std::uint32_t height) -> Result<std::unique_ptr<media::VideoEncoder>> {
        if (codec == Codec::jpeg) {
            const unsigned threads = std::clamp(media::available_processors(), 1U, 8U);
            return std::make_unique<media::JpegTileEncoder>(kbps, quality, threads);
        }
        auto h264 = std::make_unique<media::H264Encoder>(quality == Quality::speed ? 60 : 30,
                                                         std::max(kbps, 100U), quality);
        if (width != 0 && height != 0) {
            auto opened = h264->open(width + (width % 2), height + (height % 2));
            if (!opened) return std::unexpected(opened.error());
        }
        return std::unique_ptr<media::VideoEncoder>(std::move(h264));
    };
    w.pointer = query_pointer;
    return w;
}

void media_loop(MediaLoopArgs args, MediaWorld world) {
    auto out = args.out;
    Loop(std::move(args), std::move(world)).run();
    out->close();
}

}  // namespace klv::remote_connect::host
