#include "remote_desktop/media/codecs/jpeg_tiles.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/threads.hpp"
#include "base/try.hpp"

namespace klv::remote_connect::media {

std::string Rect::text() const {
    return fmt::format("Rect {{ x: {}, y: {}, w: {}, h: {} }}", x, y, w, h);
}

namespace jpeg_tiles {

Scratch::Scratch() : handle(tjInitCompress()) {}
Scratch::~Scratch() {
    if (handle != nullptr) tjDestroy(handle);
}

std::vector<Rect> changed_rects(const Frame& frame, const std::vector<std::uint8_t>& previous,
                                bool full) {
    std::vector<Rect> rects;
    const std::uint32_t w = frame.width;
    const std::uint32_t h = frame.height;
    const std::uint32_t cols = (w + kTile - 1) / kTile;
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    std::vector<char> changed(cols);
    for (std::uint32_t y0 = 0; y0 < h; y0 += kTile) {
        const std::uint32_t bh = std::min(kTile, h - y0);
        if (full) {
            std::fill(changed.begin(), changed.end(), 1);
        } else {
            std::fill(changed.begin(), changed.end(), 0);
            for (std::uint32_t r = y0; r < y0 + bh; ++r) {
                const std::uint8_t* now = frame.pixels.data() + r * frame.stride;
                const std::uint8_t* before = previous.data() + r * row_bytes;
                for (std::uint32_t j = 0; j < cols; ++j) {
                    if (changed[j]) continue;
                    const std::size_t from = static_cast<std::size_t>(j) * kTile * 4;
                    const std::size_t to = std::min(from + kTile * 4, row_bytes);
                    if (std::memcmp(now + from, before + from, to - from) != 0) changed[j] = 1;
                }
            }
        }
        for (std::uint32_t i = 0; i < cols;) {
            if (!changed[i]) {
                ++i;
                continue;
            }
            std::uint32_t c = i;
            while (c < cols && changed[c])
                ++c;
            const std::uint32_t x = i * kTile;
            rects.push_back({x, y0, std::min(c * kTile, w) - x, bh});
            i = c;
        }
    }
    return rects;
}

int quality_for(Quality quality, std::uint32_t bitrate_kbps, std::uint32_t width,
                std::uint32_t height) {
    int base = 70;
    if (quality == Quality::speed) base = 50;
    if (quality == Quality::quality) base = 85;
    const std::uint32_t target =
        std::max<std::uint32_t>(1, target_bitrate_kbps(quality, width, height));
    const float ratio = static_cast<float>(bitrate_kbps) / static_cast<float>(target);
    if (ratio < 0.25F)
        base -= 30;
    else if (ratio < 0.5F)
        base -= 20;
    else if (ratio < 0.75F)
        base -= 10;
    return std::max(base, 25);
}

Subsampling subsampling_for(Quality quality) {
    return quality == Quality::quality ? Subsampling::s444 : Subsampling::s420;
}

Result<std::vector<std::uint8_t>> encode_rect(const Frame& frame, const Rect& rect, int quality,
                                              Subsampling subsampling, Scratch& scratch) {
    const std::size_t row = static_cast<std::size_t>(rect.w) * 4;
    scratch.rows.clear();
    scratch.rows.reserve(row * rect.h);
    for (std::uint32_t y = rect.y; y < rect.y + rect.h; ++y) {
        const std::uint8_t* from = frame.pixels.data() + y * frame.stride + rect.x * 4;
        scratch.rows.insert(scratch.rows.end(), from, from + row);
    }
    if (scratch.handle == nullptr)
        return fail(
            fmt::format("JPEG encode of {} failed: {}", rect.text(), tjGetErrorStr2(nullptr)));
    unsigned long size = row * rect.h / 10 + 1024;
    unsigned char* out = tjAlloc(static_cast<int>(size));
    unsigned char* const first = out;
    if (out == nullptr)
        return fail(fmt::format("JPEG encode of {} failed: out of memory", rect.text()));
    const int rc =
        tjCompress2(scratch.handle, scratch.rows.data(), static_cast<int>(rect.w),
                    static_cast<int>(row), static_cast<int>(rect.h), TJPF_BGRX, &out, &size,
                    subsampling == Subsampling::s444 ? TJSAMP_444 : TJSAMP_420, quality, 0);
    if (rc != 0) {
        std::string message = tjGetErrorStr2(scratch.handle);
        tjFree(out);
        tjDestroy(scratch.handle);
        scratch.handle = tjInitCompress();
        return fail(fmt::format("JPEG encode of {} failed: {}", rect.text(), message));
    }
    std::vector<std::uint8_t> image(out, out + size);
    const bool grown = out != first;
    tjFree(out);
    if (grown) tjFree(first);
    // Growing leaves the first buffer to us, and the compressor keeps a pointer to the grown one
    // that it would free again when it next grows a buffer (TurboJPEG 2.1), so a grown buffer
    // retires the compressor with it.
    if (grown) {
        tjDestroy(scratch.handle);
        scratch.handle = tjInitCompress();
    }
    return image;
}

}  // namespace jpeg_tiles

JpegTileEncoder::JpegTileEncoder(std::uint32_t bitrate_kbps, Quality quality, unsigned threads)
    : threads_(std::clamp(threads, 1U, 8U)), bitrate_kbps_(bitrate_kbps), quality_(quality) {}

Result<std::vector<std::vector<std::uint8_t>>> JpegTileEncoder::encode_all(
    const Frame& frame, const std::vector<Rect>& rects, int quality, jpeg_tiles::Subsampling sub) {
    std::vector<std::vector<std::uint8_t>> images(rects.size());
    std::uint64_t area = 0;
    for (const auto& r : rects)
        area += static_cast<std::uint64_t>(r.w) * r.h;
    const unsigned count =
        area < 32'768 ? 1 : std::max<unsigned>(1, std::min<std::size_t>(rects.size(), threads_));
    if (count == 1) {
        for (std::size_t i = 0; i < rects.size(); ++i)
            images[i] = KLV_TRY(jpeg_tiles::encode_rect(frame, rects[i], quality, sub, scratch_));
        return images;
    }
    struct Outcome {
        std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> done;
        std::optional<Error> error;
        bool panicked = false;
    };
    std::atomic<std::size_t> next{0};
    std::vector<Outcome> outcomes(count);
    auto work = [&](Outcome& outcome) {
        try {
            jpeg_tiles::Scratch scratch;
            while (true) {
                const std::size_t i = next.fetch_add(1);
                if (i >= rects.size()) return;
                auto image = jpeg_tiles::encode_rect(frame, rects[i], quality, sub, scratch);
                if (!image) {
                    outcome.error = std::move(image.error());
                    return;
                }
                outcome.done.emplace_back(i, std::move(*image));
            }
        } catch (...) {
            outcome.panicked = true;
        }
    };
    std::vector<std::optional<std::thread>> workers(count);
    for (unsigned t = 0; t < count; ++t) {
        auto started = threads::spawn("jpeg-worker", [&, t] { work(outcomes[t]); });
        if (started) workers[t] = std::move(*started);
    }
    // A worker that could not start does its share here.
    for (unsigned t = 0; t < count; ++t)
        if (!workers[t]) work(outcomes[t]);
    std::optional<Error> first_error;
    for (unsigned t = 0; t < count; ++t) {
        if (workers[t]) workers[t]->join();
        Outcome& o = outcomes[t];
        if (first_error) continue;
        if (o.panicked)
            first_error = Error("JPEG worker panicked");
        else if (o.error)
            first_error = std::move(*o.error);
        for (auto& [i, image] : o.done)
            images[i] = std::move(image);
    }
    if (first_error) return std::unexpected(std::move(*first_error));
    return images;
}

Result<std::optional<EncodedFrame>> JpegTileEncoder::encode(const Frame& frame,
                                                            bool force_keyframe) {
    const std::uint32_t w = frame.width;
    const std::uint32_t h = frame.height;
    if (w == 0 || h == 0) return fail("empty frame");
    if (w > jpeg_tiles::kLargestSide || h > jpeg_tiles::kLargestSide)
        return fail(fmt::format("{}x{} does not fit the JPEG tile format", w, h));
    const bool full = force_keyframe || previous_width_ != w || previous_height_ != h;
    const auto rects = jpeg_tiles::changed_rects(frame, previous_, full);
    if (rects.empty()) return std::optional<EncodedFrame>{};
    const int quality = jpeg_tiles::quality_for(quality_, bitrate_kbps_, w, h);
    const auto sub = jpeg_tiles::subsampling_for(quality_);
    if (rects.size() > 65'535) return fail("too many JPEG tiles for one frame");
    auto images = KLV_TRY(encode_all(frame, rects, quality, sub));

    std::size_t total = 2;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        if (images[i].empty())
            return fail(fmt::format("JPEG tile {} was not encoded", rects[i].text()));
        total += 12 + images[i].size();
    }
    EncodedFrame out;
    out.bytes.reserve(total);
    auto put16 = [&](std::uint32_t v) {
        out.bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        out.bytes.push_back(static_cast<std::uint8_t>(v));
    };
    put16(static_cast<std::uint32_t>(rects.size()));
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const Rect& r = rects[i];
        if (r.x > 65'535 || r.y > 65'535 || r.w > 65'535 || r.h > 65'535)
            return fail("display larger than 65535 pixels");
        if (images[i].size() > UINT32_MAX) return fail("JPEG tile too large");
        put16(r.x);
        put16(r.y);
        put16(r.w);
        put16(r.h);
        const auto len = static_cast<std::uint32_t>(images[i].size());
        put16(len >> 16);
        put16(len & 0xFFFF);
        out.bytes.insert(out.bytes.end(), images[i].begin(), images[i].end());
    }

    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    if (full) {
        previous_.resize(row_bytes * h);
        previous_width_ = w;
        previous_height_ = h;
    }
    for (const Rect& r : rects)
        for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
            std::memcpy(previous_.data() + y * row_bytes + r.x * 4,
                        frame.pixels.data() + y * frame.stride + r.x * 4,
                        static_cast<std::size_t>(r.w) * 4);
    out.keyframe = full;
    return std::optional<EncodedFrame>(std::move(out));
}

}  // namespace klv::remote_connect::media
