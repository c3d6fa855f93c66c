#pragma once
// A deterministic desktop-like picture sequence for the encoders' tests and benchmarks: a
// gradient background, lines of text-like glyphs, a window moving 8 pixels a frame and a region
// whose text scrolls by 2 rows a frame.
#include <cmath>
#include <cstdint>
#include <vector>

#include "remote_desktop/media/frame.hpp"

namespace klv::test {

class DesktopSequence {
  public:
    DesktopSequence(std::uint32_t width, std::uint32_t height) : w_(width), h_(height) {
        background_.resize(static_cast<std::size_t>(w_) * h_ * 4);
        for (std::uint32_t y = 0; y < h_; ++y)
            for (std::uint32_t x = 0; x < w_; ++x) {
                std::uint8_t* p = &background_[(static_cast<std::size_t>(y) * w_ + x) * 4];
                p[0] = static_cast<std::uint8_t>(120 + (x * 60) / w_);
                p[1] = static_cast<std::uint8_t>(90 + (y * 50) / h_);
                p[2] = static_cast<std::uint8_t>(60 + ((x + y) * 40) / (w_ + h_));
                p[3] = 0;
            }
        // Text lines in a light panel over the top-left quarter.
        fill(background_, 16, 32, w_ / 2 - 32, h_ / 2 - 40, 245, 245, 245);
        for (std::uint32_t line = 0; line * 18 + 40 < h_ / 2; ++line)
            glyph_row(background_, 24, 40 + line * 18, w_ / 2 - 48, line * 7919U, 0x48);
    }

    // Picture n (any n >= 0).
    void draw(std::uint32_t n, remote_connect::media::Frame& out) const {
        std::vector<std::uint8_t> px = background_;
        // Scrolling region: bottom-left quarter, text moving up 2 rows a frame.
        const std::uint32_t sx = 16, sy = h_ / 2 + 16, sw = w_ / 2 - 32, sh = h_ / 2 - 32;
        fill(px, sx, sy, sw, sh, 250, 250, 250);
        for (std::uint32_t line = 0; line < sh / 16 + 2; ++line) {
            const std::int64_t top = static_cast<std::int64_t>(line) * 16 - (n * 2) % 16;
            const std::uint32_t seed = (line + n * 2 / 16) * 104729U;
            if (top < 0 || top + 10 > sh) continue;
            glyph_row(px, sx + 6, sy + static_cast<std::uint32_t>(top), sw - 12, seed, 0x48);
        }
        // A window moving 8 pixels a frame across the right half, bouncing.
        const std::uint32_t ww = w_ / 4, wh = h_ / 3;
        const std::uint32_t span = w_ - ww - w_ / 2;
        const std::uint32_t step = (n * 8) % (2 * span);
        const std::uint32_t wx = w_ / 2 + (step < span ? step : 2 * span - step);
        const std::uint32_t wy = h_ / 6;
        fill(px, wx, wy, ww, wh, 235, 235, 235);
        fill(px, wx, wy, ww, 24, 160, 90, 40);
        glyph_row(px, wx + 8, wy + 36, ww - 16, 31337U, 0x40);
        glyph_row(px, wx + 8, wy + 56, ww - 16, 4242U, 0x40);
        // A small video playing in the top-left corner of the right half: a moving texture.
        const std::uint32_t vx = w_ / 2 + 16, vy = h_ / 2 + 32, vw = w_ / 3, vh = h_ / 3;
        for (std::uint32_t y = vy; y < vy + vh && y < h_; ++y)
            for (std::uint32_t x = vx; x < vx + vw && x < w_; ++x) {
                std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w_ + x) * 4];
                const double a = std::sin(x / 7.0 + n / 3.0) * std::cos(y / 5.0 - n / 4.0);
                const double b = std::sin((x + y) / 11.0 - n / 5.0);
                p[0] = static_cast<std::uint8_t>(128 + 100 * a);
                p[1] = static_cast<std::uint8_t>(128 + 90 * b);
                p[2] = static_cast<std::uint8_t>(128 + 60 * (a - b) / 2);
            }
        (void)out.copy_from_rows(w_, h_, px, static_cast<std::size_t>(w_) * 4);
    }

    std::uint32_t width() const { return w_; }
    std::uint32_t height() const { return h_; }

  private:
    void fill(std::vector<std::uint8_t>& px, std::uint32_t x0, std::uint32_t y0, std::uint32_t fw,
              std::uint32_t fh, std::uint8_t b, std::uint8_t g, std::uint8_t r) const {
        for (std::uint32_t y = y0; y < y0 + fh && y < h_; ++y)
            for (std::uint32_t x = x0; x < x0 + fw && x < w_; ++x) {
                std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w_ + x) * 4];
                p[0] = b;
                p[1] = g;
                p[2] = r;
            }
    }
    // A row of 6x10 glyphs, each a pseudo-random pattern of 2x2 strokes on a 3x5 grid.
    void glyph_row(std::vector<std::uint8_t>& px, std::uint32_t x0, std::uint32_t y0,
                   std::uint32_t span, std::uint32_t seed, std::uint8_t ink) const {
        std::uint32_t s = seed * 2654435761U + 1;
        for (std::uint32_t gx = 0; gx + 7 < span; gx += 7) {
            s = s * 1103515245U + 12345U;
            if ((s >> 28) < 4) continue;  // a space
            for (std::uint32_t y = 0; y < 10; ++y)
                for (std::uint32_t x = 0; x < 6; ++x) {
                    const std::uint32_t bit = (s >> ((y / 2) * 3 + x / 2)) & 1U;
                    if (!bit) continue;
                    const std::uint32_t X = x0 + gx + x, Y = y0 + y;
                    if (X >= w_ || Y >= h_) continue;
                    std::uint8_t* p = &px[(static_cast<std::size_t>(Y) * w_ + X) * 4];
                    p[0] = p[1] = p[2] = ink;
                }
        }
    }

    std::uint32_t w_, h_;
    std::vector<std::uint8_t> background_;
};

}  // namespace klv::test
