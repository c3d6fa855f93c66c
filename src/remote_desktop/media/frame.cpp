#include "remote_desktop/media/frame.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/threads.hpp"

namespace klv::remote_connect::media {

std::string_view codec_message_name(Codec codec) {
    return codec == Codec::h264 ? "H264" : "Jpeg";
}

Status Frame::copy_from_rows(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> source,
                             std::size_t source_stride) {
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    std::size_t need = 0;
    const std::size_t rows_before_last = h == 0 ? 0 : h - 1;
    if (__builtin_mul_overflow(source_stride, rows_before_last, &need) ||
        __builtin_add_overflow(need, row_bytes, &need))
        return fail("frame size overflows");
    if (h != 0 && (need > source.size() || source_stride < row_bytes))
        return fail(fmt::format("source buffer too small for {}x{} (stride {}, {} bytes)", w, h,
                                source_stride, source.size()));
    std::size_t total = 0;
    if (__builtin_mul_overflow(row_bytes, static_cast<std::size_t>(h), &total))
        return fail("frame size overflows");
    width = w;
    height = h;
    stride = row_bytes;
    pixels.resize(total);
    if (total == 0) return {};
    if (source_stride == row_bytes) {
        std::memcpy(pixels.data(), source.data(), total);
    } else {
        for (std::uint32_t y = 0; y < h; ++y)
            std::memcpy(pixels.data() + y * row_bytes, source.data() + y * source_stride,
                        row_bytes);
    }
    return {};
}

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::uint32_t target_bitrate_kbps(Quality quality, std::uint32_t width, std::uint32_t height) {
    std::uint64_t base = 6000;
    if (quality == Quality::speed) base = 2000;
    if (quality == Quality::quality) base = 12000;
    const std::uint64_t pixels =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(width) * height);
    const std::uint64_t v = base * pixels / 2'073'600;
    return static_cast<std::uint32_t>(std::clamp(v, base / 4, base * 4));
}

Size scaled_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t longer = std::max(width, height);
    const std::uint32_t shorter = std::min(width, height);
    if (longer <= kLongestSentSide && shorter <= kShortestSentSide) return {width, height};
    const double s = std::min(static_cast<double>(kLongestSentSide) / longer,
                              static_cast<double>(kShortestSentSide) / shorter);
    auto side = [&](std::uint32_t v) {
        const double scaled = std::clamp(
            std::floor(v * s), 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(scaled));
    };
    return {side(width), side(height)};
}

namespace scale {

std::vector<Tap> axis_table(std::uint32_t source_size, std::uint32_t target_size) {
    std::vector<Tap> table(target_size);
    if (source_size == 0 || target_size == 0) return table;
    const double r = static_cast<double>(source_size) / target_size;
    const double m = source_size - 1;
    const std::uint32_t last = source_size - 1;
    for (std::uint32_t i = 0; i < target_size; ++i) {
        const double c = std::clamp((i + 0.5) * r - 0.5, 0.0, m);
        const auto i0 = static_cast<std::uint32_t>(std::floor(c));
        const double w = std::clamp(std::round((c - i0) * 256.0), 0.0, 256.0);
        table[i] = {i0, std::min(i0 + 1, last), static_cast<std::uint32_t>(w)};
    }
    return table;
}

namespace {

void scale_rows(const Frame& source, Frame& target, const std::vector<Tap>& columns,
                const std::vector<Tap>& rows, std::uint32_t first, std::uint32_t end) {
    const std::size_t per_row = std::min<std::size_t>(columns.size(), target.stride / 4);
    const std::uint8_t* src = source.pixels.data();
    for (std::uint32_t y = first; y < end; ++y) {
        const Tap& ry = rows[y];
        const std::uint8_t* r0 = src + static_cast<std::size_t>(ry.i0) * source.stride;
        const std::uint8_t* r1 = src + static_cast<std::size_t>(ry.i1) * source.stride;
        const std::uint32_t wy = ry.weight;
        const std::uint32_t wy0 = 256 - wy;
        std::uint8_t* out = target.pixels.data() + static_cast<std::size_t>(y) * target.stride;
        for (std::size_t x = 0; x < per_row; ++x) {
            const Tap& cx = columns[x];
            const std::uint32_t wx = cx.weight;
            const std::uint32_t wx0 = 256 - wx;
            const std::uint32_t w00 = wx0 * wy0;
            const std::uint32_t w01 = wx * wy0;
            const std::uint32_t w10 = wx0 * wy;
            const std::uint32_t w11 = wx * wy;
            const std::uint8_t* a = r0 + static_cast<std::size_t>(cx.i0) * 4;
            const std::uint8_t* b = r0 + static_cast<std::size_t>(cx.i1) * 4;
            const std::uint8_t* c = r1 + static_cast<std::size_t>(cx.i0) * 4;
            const std::uint8_t* d = r1 + static_cast<std::size_t>(cx.i1) * 4;
            for (int k = 0; k < 4; ++k)
                out[x * 4 + k] = static_cast<std::uint8_t>(
                    (a[k] * w00 + b[k] * w01 + c[k] * w10 + d[k] * w11 + 32768) >> 16);
        }
    }
}

}  // namespace

void scale_with_threads(const Frame& source, Frame& target, Size size, unsigned threads) {
    target.width = size.width;
    target.height = size.height;
    target.stride = static_cast<std::size_t>(size.width) * 4;
    target.pixels.resize(target.stride * size.height);
    if (size.width == 0 || size.height == 0 || source.width == 0 || source.height == 0) return;
    const auto columns = axis_table(source.width, size.width);
    const auto rows = axis_table(source.height, size.height);
    threads = std::max(1U, threads);
    const std::uint32_t band = (size.height + threads - 1) / threads;
    if (threads == 1 || band >= size.height) {
        scale_rows(source, target, columns, rows, 0, size.height);
        return;
    }
    std::vector<std::thread> workers;
    std::vector<std::uint32_t> on_caller;
    for (std::uint32_t first = 0; first < size.height; first += band) {
        const std::uint32_t end = std::min(size.height, first + band);
        auto worker = threads::spawn("scale-worker", [&, first, end] {
            scale_rows(source, target, columns, rows, first, end);
        });
        if (worker)
            workers.push_back(std::move(*worker));
        else
            on_caller.push_back(first);
    }
    // A band whose thread could not start is done here, beside the others.
    for (std::uint32_t first : on_caller)
        scale_rows(source, target, columns, rows, first, std::min(size.height, first + band));
    for (auto& t : workers)
        t.join();
}

void scale_with(const Frame& source, Frame& target, Size size) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(size.width) * size.height;
    const unsigned threads = pixels < 307'200 ? 1 : std::min(8U, available_processors());
    scale_with_threads(source, target, size, threads);
}

}  // namespace scale

namespace {

std::uint16_t read_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t read_u32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

Result<std::vector<std::vector<std::uint8_t>>> split_encoded(
    Codec codec, std::span<const std::uint8_t> payload) {
    std::vector<std::vector<std::uint8_t>> out;
    if (payload.size() <= kPayloadLimit) {
        out.emplace_back(payload.begin(), payload.end());
        return out;
    }
    if (codec == Codec::h264)
        return fail(fmt::format("a {}-byte {} frame exceeds the {}-byte payload limit",
                                payload.size(), codec_message_name(codec), kPayloadLimit));
    if (payload.size() < 2) return fail("truncated");
    const std::size_t count = read_u16(payload.data());
    struct Tile {
        std::size_t offset;
        std::size_t size;
    };
    std::vector<Tile> tiles;
    tiles.reserve(count);
    std::size_t pos = 2;
    for (std::size_t i = 0; i < count; ++i) {
        if (payload.size() - pos < 12) return fail("truncated");
        const std::uint32_t field = read_u32(payload.data() + pos + 8);
        const std::size_t length = field >= kTileMarks ? 4 : field;
        if (payload.size() - pos - 12 < length) return fail("truncated JPEG");
        const std::size_t size = 12 + length;
        if (size > kLargestSplitTile)
            return fail(fmt::format("a {}-byte JPEG tile exceeds the {}-byte payload limit", size,
                                    kPayloadLimit));
        tiles.push_back({pos, size});
        pos += size;
    }
    if (pos != payload.size() || count == 0) return fail("trailing bytes");
    auto close_piece = [&](std::size_t first, std::size_t end, std::size_t bytes) {
        std::vector<std::uint8_t> piece;
        piece.reserve(bytes);
        const std::size_t n = end - first;
        piece.push_back(static_cast<std::uint8_t>(n >> 8));
        piece.push_back(static_cast<std::uint8_t>(n));
        for (std::size_t i = first; i < end; ++i)
            piece.insert(piece.end(), payload.begin() + tiles[i].offset,
                         payload.begin() + tiles[i].offset + tiles[i].size);
        out.push_back(std::move(piece));
    };
    std::size_t first = 0;
    std::size_t size = 2;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        if (size + tiles[i].size > kPayloadLimit && i > first) {
            close_piece(first, i, size);
            first = i;
            size = 2;
        }
        size += tiles[i].size;
    }
    close_piece(first, tiles.size(), size);
    return out;
}

}  // namespace klv::remote_connect::media
