/*
 * Tests the image layer against hand-worked values and a sample-by-sample reference scaler. The
 * physical-memory helpers must resolve addresses only inside their own block, and must end the
 * process on an unknown address or an overrun. Each image test builds `ImageBase` frames in 4:2:0
 * semi-planar layout and calls one operation on them: fill, copy, crop-resize or the 2-D region
 * copy. It then compares pixels and annotation boxes with expected numbers, or compares the packed
 * output of `packedSamples` with that of `referenceCrop`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kelo_core/Image.h"
#include "kelo_core/Mmz.h"

namespace {

// A record with one object whose identity, 7, lets the crop test check that identities survive the
// mapping.
AnnotationRecord oneSubject(const BoundBox<float>& box) {
    AnnotationRecord r;
    AnnotatedObject o;
    o.kind = 1;
    o.identity = 7;
    o.box = box;
    r.objects.push_back(o);
    return r;
}

// The scaler's rule, one sample at a time: the centre of each output sample
// in source samples; outside the source the fill value, else the bilinear
// blend of its four neighbours (clamped at the edges) in 1/256 weights, or
// the sample under the centre for nearest.
uint8_t referenceSample(const uint8_t* plane, int stride, int cells, int rows, int channels, int channel,
                        double cx, double cy, uint8_t fill, bool nearest) {
    // A centre outside the source on either axis takes the fill value, for nearest and bilinear
    // alike.
    if (cx < 0 || cx >= cells || cy < 0 || cy >= rows) return fill;
    const auto at = [&](int x, int y) {
        return int(plane[size_t(y) * stride + size_t(x) * channels + channel]);
    };
    // The centre is never negative here, so `int()` truncation is the floor and picks the sample
    // under it.
    if (nearest) return static_cast<uint8_t>(at(int(cx), int(cy)));
    // The sample grid's centres lie at half-integers, so subtracting 0.5 gives the blend position.
    // A centre of 3.25 gives position 2.75, neighbours 2 and 3, and weight lround(0.75*256) = 192.
    // A centre of 0.2 gives position -0.3 and base -1, so both neighbours clamp to 0 and the edge
    // sample repeats.
    const auto axis = [](double centre, int count, int& lo, int& hi) {
        const double pos = centre - 0.5;
        const int base = static_cast<int>(std::floor(pos));
        lo = std::clamp(base, 0, count - 1);
        hi = std::clamp(base + 1, 0, count - 1);
        return static_cast<int>(std::lround((pos - base) * 256));
    };
    int x0, x1, y0, y1;
    const int wx = axis(cx, cells, x0, x1), wy = axis(cy, rows, y0, y1);
    // The horizontal blends stay scaled by 256; the difference term may be negative.
    const int top = at(x0, y0) * 256 + (at(x1, y0) - at(x0, y0)) * wx;
    const int bottom = at(x0, y1) * 256 + (at(x1, y1) - at(x0, y1)) * wx;
    // The vertical blend scales by 256 again, 65536 in all, and +32768 rounds before the shift. A
    // top of 100*256, a bottom of 200*256 and wy 64 give (6553600 + 1638400 + 32768) >> 16 = 125.
    return static_cast<uint8_t>((top * 256 + (bottom - top) * wy + 32768) >> 16);
}

// Both planes of `src`'s window `box` scaled onto `dstW` x `dstH`, by the rule above.
std::vector<uint8_t> referenceCrop(const ImageBase& src, const BoundBox<float>& box, int dstW, int dstH,
                                   const Yuv& fill, bool nearest) {
    std::vector<uint8_t> out;
    const uint8_t fills[] = {fill.y, fill.u, fill.v};
    // Plane 0 is luma, with one channel per cell. Plane 1 holds interleaved U,V pairs: width/2
    // cells over height/2 rows. Channel c of a chroma cell takes fill U for c 0 and fill V for c
    // 1.
    for (int plane = 0; plane < 2; ++plane) {
        const int channels = plane == 0 ? 1 : 2;
        const int cells = src.width() / channels, rows = plane == 0 ? src.height() : src.height() / 2;
        const int outCells = dstW / channels, outRows = plane == 0 ? dstH : dstH / 2;
        const uint8_t* from = plane == 0 ? src.luma() : src.chroma();
        for (int y = 0; y < outRows; ++y) {
            // The output row's centre in source rows is the window's start plus (y + 0.5) times
            // the rows per output row. A window from 0 to 0.5 on 8 rows scaled to 8 rows steps
            // 0.5, so row 0 is centred at 0.25.
            const double cy = double(box.y0) * rows + (y + 0.5) * (double(box.height()) * rows / outRows);
            for (int x = 0; x < outCells; ++x) {
                const double cx =
                    double(box.x0) * cells + (x + 0.5) * (double(box.width()) * cells / outCells);
                for (int c = 0; c < channels; ++c) {
                    out.push_back(referenceSample(from, src.stride(), cells, rows, channels, c, cx, cy,
                                                  fills[plane == 0 ? 0 : 1 + c], nearest));
                }
            }
        }
    }
    return out;
}

// The image's samples without its stride's padding, luma then chroma.
std::vector<uint8_t> packedSamples(const ImageBase& img) {
    std::vector<uint8_t> out;
    // The loop covers height*3/2 rows, luma first and then the chroma rows, which follow at the
    // same stride from `luma()`. Each row keeps only `width` bytes, dropping the stride's padding.
    for (int y = 0; y < img.height() * 3 / 2; ++y) {
        const uint8_t* row = img.luma() + size_t(y) * img.stride();
        out.insert(out.end(), row, row + img.width());
    }
    return out;
}

}  // namespace

TEST(Mmz, AddressesResolveInsideTheirBlockOnly) {
    auto block = std::make_shared<MmzMemory>(100);
    // A physical or virtual address with a length that ends inside the 100-byte block resolves to
    // the matching offset in its data.
    EXPECT_EQ(mmz::resolve_phy(block->phy_addr(), 100, "whole"), block->data());
    EXPECT_EQ(mmz::resolve_phy(block->phy_addr() + 60, 40, "tail"), block->data() + 60);
    EXPECT_EQ(mmz::resolve_vir(block->vir_addr() + 1, 99, "tail"), block->data() + 1);
    EXPECT_EQ(mmz::block_at_phy(block->phy_addr() + 99), block);
    // The block covers its physical address up to but not including phy + 100.
    EXPECT_EQ(mmz::block_at_phy(block->phy_addr() + 100), nullptr);
}

TEST(MmzDeathTest, UnknownAddressAndOverrunAreFatal) {
    auto block = std::make_shared<MmzMemory>(100);
    // The label passed to the resolver shows up in the fatal message, so the regexes check both
    // the fault and which caller hit it.
    EXPECT_DEATH(mmz::resolve_phy(block->phy_addr() + 100, 1, "past the end"),
                 "unknown physical address .*past the end");
    EXPECT_DEATH(mmz::resolve_phy(block->phy_addr() + 50, 51, "network input"),
                 "network input: 51 bytes .* overrun");
    EXPECT_DEATH(mmz::resolve_vir(7, 1, "handle"), "unknown virtual address 0x7 .handle");
}

TEST(Image, ACopyIntoAnImageOverMappedMemoryLeavesThatMemoryAlone) {
    // A camera frame read in place, held by nothing but this image.
    std::vector<uint8_t> camera(4 * 4 * 3 / 2, 9);
    // The image reads the camera bytes in place, with a stride of 4 and nothing else holding them.
    ImageBase image(MmzMemory::over_mapped(camera.data(), camera.size(), 0x1000, nullptr, {}), 4, 4, 4);
    ImageBase source(4, 4);
    std::fill(source.luma(), source.luma() + source.size_bytes(), 3);
    image.copy_from(source);
    EXPECT_EQ(image.luma()[0], 3);
    // After the copy the image no longer reports mapped memory, and the camera bytes stay 9.
    EXPECT_FALSE(image.memory()->mapped());
    EXPECT_TRUE(std::all_of(camera.begin(), camera.end(), [](uint8_t b) { return b == 9; }));
}

TEST(Image, FillPaintsBt601AndClearsAnnotations) {
    struct Case {
        Rgb rgb;
        Yuv yuv;
    };
    const Case cases[] = {
        {{0, 0, 0}, {16, 128, 128}},
        {{255, 255, 255}, {235, 128, 128}},
        {{255, 0, 0}, {82, 90, 240}},
        {{123, 117, 104}, {117, 121, 132}},
    };
    for (const Case& c : cases) {
        // Width 4 with stride 6: `luma()[3]` is the last pixel of row 0, and `luma()[4]` is
        // padding, which must stay 0.
        ImageBase img(4, 2, 6);
        img.set_annotations(oneSubject({0, 0, 1, 1}));
        img.fill(c.rgb);
        EXPECT_EQ(img.luma()[3], c.yuv.y);
        EXPECT_EQ(img.luma()[4], 0) << "padding of the stride is left alone";
        // Chroma bytes 2 and 3 are the second U,V pair of the first chroma row.
        EXPECT_EQ(img.chroma()[2], c.yuv.u);
        EXPECT_EQ(img.chroma()[3], c.yuv.v);
        EXPECT_TRUE(img.annotations().empty());
    }
}

TEST(Image, CropResizeScalesPixelsAndAnnotations) {
    ImageBase src(8, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) src.luma()[y * 8 + x] = static_cast<uint8_t>(x < 4 && y < 4 ? 200 : 50);
    src.set_annotations(oneSubject({0.1f, 0.1f, 0.3f, 0.3f}));
    ImageBase dst(8, 8);
    // The fifth argument 0 selects bilinear. The window is the top-left quarter, so the box
    // 0.1..0.3 maps to (0.1-0)/0.5 = 0.2 .. 0.3/0.5 = 0.6.
    dst.crop_resize(src, BoundBox<float>(0, 0, 0.5f, 0.5f), nullptr, Rgb{0, 0, 0}, 0, 0);
    EXPECT_EQ(dst.luma()[0], 200);
    // Pixel (5,5) is centred at source 2.75, position 2.25, which blends samples 2 and 3; both are
    // 200.
    EXPECT_EQ(dst.luma()[5 * 8 + 5], 200) << "the top-left quarter fills the whole image";
    const AnnotationRecord truth = dst.annotations();
    ASSERT_EQ(truth.objects.size(), 1u);
    EXPECT_NEAR(truth.objects[0].box.x0, 0.2f, 1e-6);
    EXPECT_NEAR(truth.objects[0].box.y0, 0.2f, 1e-6);
    EXPECT_NEAR(truth.objects[0].box.x1, 0.6f, 1e-6);
    EXPECT_NEAR(truth.objects[0].box.y1, 0.6f, 1e-6);
    EXPECT_EQ(truth.objects[0].identity, 7);
}

TEST(Image, CropResizeMatchesTheSampleBySampleRule) {
    // A textured source with a padded stride, so that no case can pass on a
    // flat picture or a stride taken for the width.
    ImageBase src(40, 24, 44);
    // The 36 rows are 24*3/2, luma and chroma, and x runs over the full stride of 44, so padding
    // is written too. The XOR pattern keeps neighbouring samples distinct.
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 44; ++x)
            src.luma()[y * 44 + x] = static_cast<uint8_t>((x * 37 + y * 91) ^ (x * y));
    struct Case {
        const char* name;
        BoundBox<float> box;
        int w, h;
        bool nearest;
    };
    const Case cases[] = {
        {"downscale inside", {0.31f, 0.05f, 0.93f, 0.95f}, 10, 8, false},
        {"upscale inside", {0.25f, 0.25f, 0.55f, 0.6f}, 32, 26, false},
        // Widths that are no multiple of the scaler's blocks, either way it scales.
        {"upscale past the right", {0.5f, 0.3f, 1.1f, 0.9f}, 46, 30, false},
        {"strong downscale", {0.0f, 0.0f, 1.0f, 1.0f}, 4, 2, false},
        {"downscale to an odd block", {0.1f, 0.0f, 0.9f, 1.0f}, 26, 18, false},
        {"same size, shifted by a fraction", {0.0125f, 0.02f, 1.0125f, 1.02f}, 40, 24, false},
        {"past the left and top", {-0.3f, -0.2f, 0.5f, 0.7f}, 20, 14, false},
        {"past the right and bottom", {0.6f, 0.5f, 1.4f, 1.6f}, 18, 12, false},
        {"past every side", {-0.5f, -0.5f, 1.5f, 1.5f}, 30, 20, false},
        {"wholly outside", {1.2f, 0.1f, 1.9f, 0.9f}, 8, 6, false},
        {"nearest, past the left", {-0.2f, 0.1f, 0.7f, 0.8f}, 16, 10, true},
        {"nearest, upscale", {0.4f, 0.4f, 0.6f, 0.6f}, 20, 20, true},
    };
    const Rgb fill{30, 200, 90};
    for (const Case& c : cases) {
        ImageBase dst(c.w, c.h);
        dst.crop_resize(src, c.box, nullptr, fill, c.nearest ? 1 : 0, 0);
        // The case name is printed on a mismatch, telling which window failed.
        EXPECT_EQ(packedSamples(dst), referenceCrop(src, c.box, c.w, c.h, to_yuv(fill), c.nearest)) << c.name;
    }
}

TEST(Image, CropResizeMatchesTheSampleBySampleRuleOnRandomWindows) {
    // Windows and sizes the table above does not think of: both ways the
    // scaler may take, every block remainder, bright samples whose blends
    // use the top bit, edges and outside parts.
    ImageBase src(98, 62, 100);
    // A fixed seed makes every run draw the same windows.
    std::mt19937 random(20261214);
    for (size_t k = 0; k < src.size_bytes(); ++k) src.luma()[k] = static_cast<uint8_t>(random());
    std::uniform_real_distribution<float> edge(-0.3f, 1.3f);
    std::uniform_int_distribution<int> side(1, 48);
    const Rgb fill{250, 20, 140};
    for (int i = 0; i < 400; ++i) {
        float x0 = edge(random), x1 = edge(random), y0 = edge(random), y1 = edge(random);
        // A window narrower than 0.02 is swapped and widened by 0.05, so its width becomes 0.05
        // minus the old width, always positive. An old width of 0.01 becomes 0.04.
        if (x1 - x0 < 0.02f) std::swap(x0, x1), x1 += 0.05f;
        if (y1 - y0 < 0.02f) std::swap(y0, y1), y1 += 0.05f;
        const BoundBox<float> box(x0, y0, x1, y1);
        // Even sizes from 2 to 96 keep the chroma halves whole.
        const int w = 2 * side(random), h = 2 * side(random);
        const bool nearest = i % 7 == 0;
        ImageBase dst(w, h);
        dst.crop_resize(src, box, nullptr, fill, nearest ? 1 : 0, 0);
        // `ASSERT` stops at the first mismatch, so 400 windows cannot flood the output.
        ASSERT_EQ(packedSamples(dst), referenceCrop(src, box, w, h, to_yuv(fill), nearest))
            << "window " << x0 << ", " << y0 << ", " << x1 << ", " << y1 << " to " << w << " x " << h;
    }
}

TEST(Image, CropResizeOutsideTheFrameTakesTheColour) {
    ImageBase src(4, 4);
    // Only the 16 luma bytes are set; chroma is left as constructed.
    std::memset(src.luma(), 100, 16);
    src.set_annotations(oneSubject({0.0f, 0.0f, 0.2f, 0.2f}));
    ImageBase dst(4, 4);
    // The window's right half lies beyond the source.
    dst.crop_resize(src, BoundBox<float>(0.5f, 0, 1.5f, 1), nullptr, Rgb{255, 255, 255}, 0, 0);
    EXPECT_EQ(dst.luma()[0], 100);
    EXPECT_EQ(dst.luma()[3], 235);
    EXPECT_EQ(dst.chroma()[2], 128);
    // The subject ends at 0.2, before the window starts at 0.5.
    EXPECT_TRUE(dst.annotations().objects.empty()) << "a subject left of the window is dropped";
}

TEST(Image, TwoDCopyPlacesRegionAndMapsAnnotations) {
    ImageBase src(4, 4);
    for (int i = 0; i < 16; ++i) src.luma()[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 8; ++i) src.chroma()[i] = static_cast<uint8_t>(100 + i);
    src.set_annotations(oneSubject({0, 0, 0.5f, 0.5f}));
    ImageBase dst(8, 8);
    dst.fill({0, 0, 0});
    Yuv420spRegion from{src.phy_addr(), src.phy_addr() + 16, 4, 4, 4, 4, 0, 0, 4, 4};
    // The results below place the 4x4 source at column 2, row 4 of the 8x8 frame. Source pixel 0
    // lands at (2,4), pixel 15 at (5,7), and chroma row 2 holds the first source pair. The box
    // 0..0.5 of 4 pixels becomes pixels 2..4 and rows 4..6 of 8, giving 0.25..0.5 and 0.5..0.75.
    Yuv420spRegion to{dst.phy_addr(), dst.phy_addr() + 64, 8, 8, 8, 8, 2, 4, 4, 4};
    EXPECT_EQ(misys_2d_yuv420sp_roi_copy(from, to), 0);
    EXPECT_EQ(dst.luma()[4 * 8 + 2], 0);
    EXPECT_EQ(dst.luma()[7 * 8 + 5], 15);
    // The black fill's luma is 16, as in the BT.601 cases above.
    EXPECT_EQ(dst.luma()[0], 16) << "outside the region the old pixels stay";
    EXPECT_EQ(dst.chroma()[2 * 8 + 2], 100);
    const AnnotationRecord truth = dst.annotations();
    ASSERT_EQ(truth.objects.size(), 1u);
    EXPECT_EQ(truth.objects[0].box, BoundBox<float>(0.25f, 0.5f, 0.5f, 0.75f));
}

TEST(ImageDeathTest, TwoDCopyRefusesWhatDoesNotFit) {
    ImageBase src(8, 8);
    ImageBase dst(4, 4);
    struct Case {
        const char* name;
        Yuv420spRegion from, to;
        const char* message;
    };
    // The cases cover an 8x8 region into a 4x4 frame, an 8x8 claim at stride 8 over a 24-byte
    // block, and mismatched sizes, which the copy refuses since it does not scale.
    const Case cases[] = {
        {"region beyond destination",
         {src.phy_addr(), src.phy_addr() + 64, 8, 8, 8, 8, 0, 0, 8, 8},
         {dst.phy_addr(), dst.phy_addr() + 16, 4, 4, 4, 4, 0, 0, 8, 8},
         "destination region .* does not fit 4 x 4"},
        {"claimed size beyond the block",
         {src.phy_addr(), src.phy_addr() + 64, 8, 8, 8, 8, 0, 0, 4, 4},
         {dst.phy_addr(), dst.phy_addr() + 16, 8, 8, 8, 8, 0, 0, 4, 4},
         "destination luma: 64 bytes .* overrun"},
        {"sizes differ",
         {src.phy_addr(), src.phy_addr() + 64, 8, 8, 8, 8, 0, 0, 4, 4},
         {dst.phy_addr(), dst.phy_addr() + 16, 4, 4, 4, 4, 0, 0, 2, 2},
         "2-D copy of 4 x 4 into a region of 2 x 2"},
    };
    for (const Case& c : cases) {
        // Each death is labelled with its case name.
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(misys_2d_yuv420sp_roi_copy(c.from, c.to), c.message);
    }
}
