/*
 * Draws debug marks into an NV12 image. Both public functions scale normalised coordinates by the
 * image width and height into pixels, then paint solid rectangles through fillRect, which clips
 * them and writes the luma and the interleaved chroma pair.
 */
#include "kelo_core/ImageDraw.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns a width fraction into whole pixels, rounded and never below one; e.g. 0.004 of 640 is
// 2.56, so 3.
int pixels(const ImageBase& image, float fraction) {
    return std::max(1, static_cast<int>(std::lround(fraction * image.width())));
}

// Paints the pixel rectangle [x0, x1) x [y0, y1), clipped to the image.
void fillRect(ImageBase& image, int x0, int y0, int x1, int y1, const Yuv& c) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, image.width());
    y1 = std::min(y1, image.height());
    for (int y = y0; y < y1; ++y) {
        uint8_t* luma = image.luma() + static_cast<size_t>(y) * image.stride();
        // Chroma has half as many rows as luma, with the same stride, so luma rows y and y+1 write
        // the same chroma row.
        uint8_t* chroma = image.chroma() + static_cast<size_t>(y / 2) * image.stride();
        for (int x = x0; x < x1; ++x) {
            luma[x] = c.y;
            // A chroma pair covers a 2x2 block, so x/2*2 is the pair's U byte; neighbouring pixels
            // rewrite the same pair with the same colour.
            chroma[x / 2 * 2] = c.u;
            chroma[x / 2 * 2 + 1] = c.v;
        }
    }
}

}  // namespace

void draw_rectangle(ImageBase& image, const Point<float>& p0, const Point<float>& p1, uint8_t r, uint8_t g,
                    uint8_t b, float width) {
    const Yuv c = to_yuv(Rgb{r, g, b});
    const int w = pixels(image, width);
    const int x0 = static_cast<int>(std::lround(std::min(p0.x, p1.x) * image.width()));
    const int x1 = static_cast<int>(std::lround(std::max(p0.x, p1.x) * image.width()));
    const int y0 = static_cast<int>(std::lround(std::min(p0.y, p1.y) * image.height()));
    const int y1 = static_cast<int>(std::lround(std::max(p0.y, p1.y) * image.height()));
    // The four bands lie inside [x0,x1) x [y0,y1): top, bottom, left and right, each w thick and
    // overlapping at the corners.
    fillRect(image, x0, y0, x1, y0 + w, c);
    fillRect(image, x0, y1 - w, x1, y1, c);
    fillRect(image, x0, y0, x0 + w, y1, c);
    fillRect(image, x1 - w, y0, x1, y1, c);
}

void draw_point(ImageBase& image, const Point<float>& p, uint8_t r, uint8_t g, uint8_t b, float size) {
    const int s = pixels(image, size);
    const int cx = static_cast<int>(std::lround(p.x * image.width()));
    const int cy = static_cast<int>(std::lround(p.y * image.height()));
    // The square starts s/2 before the centre; for an even s such as 4 it covers cx-2 to cx+1, one
    // pixel more on the low side.
    fillRect(image, cx - s / 2, cy - s / 2, cx - s / 2 + s, cy - s / 2 + s, to_yuv(Rgb{r, g, b}));
}
