#include "kelo_core/Image.h"

#include <glog/logging.h>

#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

Yuv to_yuv(const Rgb& c) {
    const int r = c.r, g = c.g, b = c.b;
    const auto clampByte = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
    return {clampByte(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16),
            clampByte(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128),
            clampByte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128)};
}

ImageBase::ImageBase() : width_(0), height_(0), stride_(0) {}

ImageBase::ImageBase(int width, int height, int stride)
    : width_(width), height_(height), stride_(stride ? stride : width) {
    CHECK(width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0)
        << "NV12 image of " << width << " x " << height;
    CHECK(stride_ >= width) << "stride " << stride_ << " below width " << width;
    memory_ = std::make_shared<MmzMemory>(size_bytes());
}

ImageBase::ImageBase(MmzMemory::Ptr memory, int width, int height, int stride)
    : memory_(std::move(memory)), width_(width), height_(height), stride_(stride) {
    CHECK(memory_) << "image over no memory";
    CHECK(width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0)
        << "NV12 image of " << width << " x " << height;
    CHECK(stride_ >= width) << "stride " << stride_ << " below width " << width;
    CHECK(size_bytes() <= memory_->size())
        << "NV12 image of " << width << " x " << height << " (stride " << stride << ") overruns its block of "
        << memory_->size() << " bytes";
}

void ImageBase::copy_from(const ImageBase& source) {
    if (&source == this) return;
    if (source.empty()) {
        memory_.reset();
        width_ = height_ = stride_ = 0;
        return;
    }
    const int w = source.width(), h = source.height();
    const size_t need = static_cast<size_t>(w) * h * 3 / 2;
    // A block shared with another image would change under that image's
    // feet, and a mapped one is the camera's.
    if (!memory_ || memory_.use_count() != 1 || memory_->mapped() || memory_->size() != need) {
        memory_ = std::make_shared<MmzMemory>(need);
    }
    width_ = w;
    height_ = h;
    stride_ = w;
    for (int y = 0; y < h; ++y) {
        std::memcpy(luma() + static_cast<size_t>(y) * w,
                    source.luma() + static_cast<size_t>(y) * source.stride(), static_cast<size_t>(w));
    }
    for (int y = 0; y < h / 2; ++y) {
        std::memcpy(chroma() + static_cast<size_t>(y) * w,
                    source.chroma() + static_cast<size_t>(y) * source.stride(), static_cast<size_t>(w));
    }
    memory_->set_annotations(source.annotations());
}

void ImageBase::fill(const Rgb& colour) {
    const Yuv yuv = to_yuv(colour);
    for (int y = 0; y < height_; ++y) std::memset(luma() + static_cast<size_t>(y) * stride_, yuv.y, width_);
    for (int y = 0; y < height_ / 2; ++y) {
        uint8_t* row = chroma() + static_cast<size_t>(y) * stride_;
        for (int x = 0; x < width_; x += 2) {
            row[x] = yuv.u;
            row[x + 1] = yuv.v;
        }
    }
    set_annotations({});
}

namespace {

// Where each output sample of one axis reads the source: the offsets of its
// two neighbouring source samples (already multiplied by the channel count)
// and the weight of the second in 1/256. Outside the source lies a prefix
// [0, first) and a suffix [end, count) of the samples, painted in the fill
// colour.
struct AxisMap {
    std::vector<int> i0, i1, w;
    // (w << 16) | (256 - w): the weight pair the vector gathers multiply by.
    std::vector<int32_t> wp;
    int first = 0, end = 0;
    // Up to here, each output sample's second source sample lies next to
    // its first inside the source (or the weight is 0 and it could).
    int pairEnd = 0;
};

// std::floor() and std::lround() of the small values of the tables, exactly,
// without the library calls that the build's instruction set leaves them.
// Taking the integer part of a double this small is exact, and so is the
// fraction left.
inline int floorToInt(double v) {
    const int t = static_cast<int>(v);
    return t > v ? t - 1 : t;
}
// `v` >= 0: halves round up, as std::lround() rounds them away from zero.
// Without a branch: which way a weight rounds follows no pattern.
inline int roundToInt(double v) {
    const int t = static_cast<int>(v);
    return t + static_cast<int>(v - t >= 0.5);
}

// `start` and `span` in source samples; `count` output samples. Fills `m`,
// whose vectors keep their capacity from one crop to the next.
void mapAxis(AxisMap& m, double start, double span, int count, int sourceCount, bool nearest, int channels) {
    m.i0.resize(count);
    m.i1.resize(count);
    m.w.resize(count);
    m.wp.resize(count);
    // Locals: the stores through the tables may alias the map's fields.
    int* const i0 = m.i0.data();
    int* const i1 = m.i1.data();
    int* const w = m.w.data();
    int32_t* const wp = m.wp.data();
    int first = count, end = count;
    const double step = span / count;
    bool inside = false;
    for (int k = 0; k < count; ++k) {
        const double centre = start + (k + 0.5) * step;  // in source sample units, edges at integers
        int a = 0, b = 0, weight = 0;
        if (centre < 0 || centre >= sourceCount) {
            // The centres grow with k: once inside, the first outside one
            // starts the suffix.
            if (inside && end == count) end = k;
        } else {
            if (!inside) {
                inside = true;
                first = k;
            }
            if (nearest) {
                a = b = static_cast<int>(centre) * channels;
            } else {
                const double pos = centre - 0.5;
                const int lo = floorToInt(pos);
                a = std::clamp(lo, 0, sourceCount - 1) * channels;
                b = std::clamp(lo + 1, 0, sourceCount - 1) * channels;
                // A sample clamped at an edge blends a sample with itself,
                // whatever the weight; weight 0 says so to the scaler's loops.
                weight = a == b ? 0 : roundToInt((pos - lo) * 256);
            }
        }
        i0[k] = a;
        i1[k] = b;
        w[k] = weight;
        wp[k] = weight << 16 | (256 - weight);
    }
    m.first = inside ? first : count;
    m.end = inside ? end : count;
    m.pairEnd = m.end;
    while (m.pairEnd > m.first && i0[m.pairEnd - 1] > (sourceCount - 2) * channels) --m.pairEnd;
}

// The scaler's tables and line buffers, kept per thread: a crop allocates
// nothing once the thread has made one of its size.
struct ScaleScratch {
    AxisMap cols, rows;
    std::vector<uint16_t> vertical, lineA, lineB;
};

ScaleScratch& scaleScratch() {
    thread_local ScaleScratch scratch;
    return scratch;
}

// The bilinear blend in integers, in either order: blending two samples
// `a` and `b` by `w` / 256 gives a * 256 + (b - a) * w, at most 255 * 256,
// which fits 16 bits; blending two such values by `w2` and rounding off the
// 16 fraction bits gives the output sample. Neither order rounds in between,
// so vertical-first and horizontal-first give the same bytes.
struct BlendBytes {
    uint16_t operator()(int a, int b, int w) const { return static_cast<uint16_t>(a * 256 + (b - a) * w); }
};
struct BlendWords {
    uint8_t operator()(int a, int b, int w) const {
        return static_cast<uint8_t>((a * 256 + (b - a) * w + 32768) >> 16);
    }
};

// Samples to one step of the blocked loops below (vector types of the
// compiler: the build targets no particular instruction set).
constexpr int kBlock = 16;
using ByteBlock = uint8_t __attribute__((vector_size(kBlock)));
using WordBlock = uint16_t __attribute__((vector_size(kBlock * 2)));

// out[k] = BlendBytes()(r0[k], r1[k], w) for k < n. In 16-bit lanes the
// arithmetic wraps, but the result fits 16 bits, so it comes out exact.
void blendByteRows(const uint8_t* r0, const uint8_t* r1, int w, uint16_t* out, int n) {
    int k = 0;
    const uint16_t weight = static_cast<uint16_t>(w);
    for (; k + kBlock <= n; k += kBlock) {
        ByteBlock a, b;
        std::memcpy(&a, r0 + k, sizeof a);
        std::memcpy(&b, r1 + k, sizeof b);
        const WordBlock wa = __builtin_convertvector(a, WordBlock);
        const WordBlock wb = __builtin_convertvector(b, WordBlock);
        const WordBlock blended = (wa << 8) + (wb - wa) * weight;
        std::memcpy(out + k, &blended, sizeof blended);
    }
    for (; k < n; ++k) out[k] = BlendBytes()(r0[k], r1[k], w);
}

// out[k] = BlendWords()(h0[k], h1[k], w) for k < n, in 16-bit lanes. With
// h = 256 p + q (p, q bytes) the sum h0 * 256 + (h1 - h0) * w is 256 P + Q,
// where P and Q blend the p and q bytes as BlendBytes does (16 bits each);
// with P = 256 Ph + Pl, rounding off 16 bits gives
// Ph + ((Pl + 128 + (Q >> 8)) >> 8), exactly, without 32-bit products.
void blendWordRows(const uint16_t* h0, const uint16_t* h1, int w, uint8_t* out, int n) {
    int k = 0;
    const uint16_t weight = static_cast<uint16_t>(w);
    for (; k + kBlock <= n; k += kBlock) {
        WordBlock a, b;
        std::memcpy(&a, h0 + k, sizeof a);
        std::memcpy(&b, h1 + k, sizeof b);
        const WordBlock pa = a >> 8, pb = b >> 8, qa = a & 0xff, qb = b & 0xff;
        const WordBlock p = (pa << 8) + (pb - pa) * weight;
        const WordBlock q = (qa << 8) + (qb - qa) * weight;
        const WordBlock blended = (p >> 8) + (((p & 0xff) + 128 + (q >> 8)) >> 8);
        const ByteBlock bytes = __builtin_convertvector(blended, ByteBlock);
        std::memcpy(out + k, &bytes, sizeof bytes);
    }
    for (; k < n; ++k) out[k] = BlendWords()(h0[k], h1[k], w);
}

// Asks the caches for `bytes` bytes from `p` ahead of their reading.
void prefetchSpan(const uint8_t* p, int bytes) {
    constexpr int kLine = 64;
    for (int k = 0; k < bytes; k += kLine) __builtin_prefetch(p + k);
    __builtin_prefetch(p + bytes - 1);
}

// Paints `cells` cells of `Channels` samples in `fill`.
template <int Channels>
void paint(uint8_t* out, int cells, const uint8_t* fill) {
    if (Channels == 1) {
        std::memset(out, fill[0], static_cast<size_t>(cells));
        return;
    }
    for (int x = 0; x < cells; ++x)
        for (int c = 0; c < Channels; ++c) out[x * Channels + c] = fill[c];
}

#if defined(__SSE2__)
// The gathers below put the pair (a, b) of each of four output samples in a
// 32-bit lane and the weights (256 - w, w) beside them: one multiply-add
// gives a (256 - w) + b w, which is a * 256 + (b - a) * w, as the plain
// loops compute it. The multiply-add takes signed 16-bit lanes: samples of
// 16 bits go in less 32768 and the sum gets 32768 * 256 back, so the bytes
// come out exactly the plain loops' bytes.
//
// The weight pairs of four output samples (AxisMap::wp), or of two cells of
// two channels each.
template <int Channels>
inline __m128i weightPairs(const int32_t* wp) {
    if (Channels == 1) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(wp));
    const __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(wp));
    return _mm_unpacklo_epi32(two, two);
}

// Four BlendWords() results, in 32-bit lanes.
inline __m128i wordBlends(__m128i pairs, __m128i weights) {
    const __m128i m =
        _mm_madd_epi16(_mm_xor_si128(pairs, _mm_set1_epi32(static_cast<int>(0x80008000u))), weights);
    return _mm_srli_epi32(_mm_add_epi32(m, _mm_set1_epi32(32768 * 256 + 32768)), 16);
}

// The words u0 v0 u1 v1 of each of two cells of two channels, paired as
// u0 u1, v0 v1 for the gathers' multiply-add.
inline __m128i pairChannels(__m128i cells) {
    cells = _mm_shufflelo_epi16(cells, _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_shufflehi_epi16(cells, _MM_SHUFFLE(3, 1, 2, 0));
}

// Four BlendWords() results as bytes at `to`.
inline void storeWordBlends(__m128i blends, uint8_t* to) {
    const __m128i words = _mm_packs_epi32(blends, blends);
    const int four = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(to, &four, sizeof four);
}

// Four BlendBytes() results (at most 255 * 256) as 16-bit words at `to`.
inline void storeByteBlends(__m128i pairs, __m128i weights, uint16_t* to) {
    const __m128i half = _mm_set1_epi32(32768);
    __m128i m = _mm_packs_epi32(_mm_sub_epi32(_mm_madd_epi16(pairs, weights), half), half);
    m = _mm_xor_si128(m, _mm_set1_epi16(static_cast<short>(0x8000)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), m);
}

// Columns [x, end) of a padded line of vertical blends, eight output
// samples at a time (two cells of two channels); returns the first column
// left for the plain loop.
template <int Channels>
int gatherWordsSse2(const uint16_t* line, const int* i0, const int32_t* wp, int x, int end, uint8_t* out) {
    if (Channels == 1) {
        const auto four = [&](int x) {
            uint32_t p[4];
            for (int k = 0; k < 4; ++k) std::memcpy(&p[k], line + i0[x + k], sizeof p[k]);
            const __m128i pairs = _mm_set_epi32(int(p[3]), int(p[2]), int(p[1]), int(p[0]));
            return wordBlends(pairs, weightPairs<1>(wp + x));
        };
        for (; x + 8 <= end; x += 8) {
            const __m128i words = _mm_packs_epi32(four(x), four(x + 4));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
        }
        for (; x + 4 <= end; x += 4) storeWordBlends(four(x), out + x);
        return x;
    }
    for (; x + 2 <= end; x += 2) {
        const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + i0[x]));
        const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + i0[x + 1]));
        storeWordBlends(wordBlends(pairChannels(_mm_unpacklo_epi64(lo, hi)), weightPairs<2>(wp + x)),
                        out + x * 2);
    }
    return x;
}

// Columns [x, end) of a source row, blended horizontally, four output
// samples at a time; returns the first column left for the plain loop.
// Before `pairEnd` the two samples of each output sample are read in one
// load, four loads to the four samples.
template <int Channels>
int gatherBytesSse2(const uint8_t* line, const int* i0, const int* i1, const int32_t* wp, int x, int end,
                    int pairEnd, uint16_t* out) {
    const int adjacentEnd = std::min(end, pairEnd);
    // The bytes of each output sample's (or cell's) two samples side by
    // side, widened to 16 bits: the 32-bit lanes hold the pairs.
    const auto adjacent = [line, i0](int x) {
        constexpr int kBytes = 2 * Channels;
        uint64_t q = 0;
        for (int k = 0; k < 4 / Channels; ++k) {
            uint32_t both = 0;
            std::memcpy(&both, line + i0[x + k], kBytes);
            q |= uint64_t(both) << (k * kBytes * 8);
        }
        return _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(q)), _mm_setzero_si128());
    };
    const auto pair = [line](int a, int b) { return int(line[a]) | int(line[b]) << 16; };
    if (Channels == 1) {
        for (; x + 4 <= adjacentEnd; x += 4) storeByteBlends(adjacent(x), weightPairs<1>(wp + x), out + x);
        for (; x + 4 <= end; x += 4) {
            const __m128i pairs = _mm_set_epi32(pair(i0[x + 3], i1[x + 3]), pair(i0[x + 2], i1[x + 2]),
                                                pair(i0[x + 1], i1[x + 1]), pair(i0[x], i1[x]));
            storeByteBlends(pairs, weightPairs<1>(wp + x), out + x);
        }
        return x;
    }
    for (; x + 2 <= adjacentEnd; x += 2)
        storeByteBlends(pairChannels(adjacent(x)), weightPairs<2>(wp + x), out + x * 2);
    for (; x + 2 <= end; x += 2) {
        const int a0 = i0[x], b0 = i1[x], a1 = i0[x + 1], b1 = i1[x + 1];
        const __m128i pairs =
            _mm_set_epi32(pair(a1 + 1, b1 + 1), pair(a1, b1), pair(a0 + 1, b0 + 1), pair(a0, b0));
        storeByteBlends(pairs, weightPairs<2>(wp + x), out + x * 2);
    }
    return x;
}
#endif

// The columns [first, end) of one output row, gathered from `line` (indexed
// by source sample) through the column tables. `Line` is a row of source
// bytes (the result is the horizontal blend) or of vertical blends (the
// result is the output sample). With `PaddedLine` the second sample is read
// next to the first, one table fewer: a clamped sample has weight 0, so the
// line needs one readable cell past the source's last, whatever it holds.
template <int Channels, bool PaddedLine, typename Blend, typename Line, typename Out>
void gatherColumns(const Line* line, const AxisMap& cols, Out* out) {
    const Blend blend;
    const int* i0 = cols.i0.data();
    const int* i1 = cols.i1.data();
    const int* w = cols.w.data();
    // Locals: a store through `out` may alias anything, the tables included.
    int first = cols.first;
    const int end = cols.end;
#if defined(__SSE2__)
    // The scaler's two gathers (their line and output types go with the blend).
    if constexpr (Channels <= 2 && PaddedLine && std::is_same_v<Blend, BlendWords>) {
        first = gatherWordsSse2<Channels>(line, i0, cols.wp.data(), first, end, out);
    } else if constexpr (Channels <= 2 && !PaddedLine && std::is_same_v<Blend, BlendBytes>) {
        first = gatherBytesSse2<Channels>(line, i0, i1, cols.wp.data(), first, end, cols.pairEnd, out);
    }
#endif
    if constexpr (PaddedLine && Channels == 1 && sizeof(Line) == 2) {
        // Both neighbours in one load.
        constexpr bool kLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
        for (int x = first; x < end; ++x) {
            uint32_t pair;
            std::memcpy(&pair, line + i0[x], sizeof pair);
            const int low = pair & 0xffff, high = pair >> 16;
            out[x] = kLittle ? blend(low, high, w[x]) : blend(high, low, w[x]);
        }
        return;
    }
    for (int x = first; x < end; ++x) {
        const int a = i0[x], b = PaddedLine ? a + Channels : i1[x], wx = w[x];
        for (int c = 0; c < Channels; ++c) out[x * Channels + c] = blend(line[a + c], line[b + c], wx);
    }
}

// Which of two held rows to replace when `row` is not held, keeping `keep`
// (the other row the output row reads).
inline int slotFor(const int held[2], int keep) {
    return held[0] == keep ? 1 : 0;
}

// The two rows of horizontal blends an output row reads, for the
// horizontal-first way: an upscale reads each source row for several output
// rows, so the last two made are kept.
template <int Channels>
class HorizontalRows {
public:
    HorizontalRows(const uint8_t* src, int srcStride, const AxisMap& cols, ScaleScratch& s)
        : src_(src), stride_(srcStride), cols_(cols) {
        // Indexed by output sample, as gatherColumns() writes them.
        const size_t samples = cols.i0.size() * Channels;
        s.lineA.resize(samples);
        s.lineB.resize(samples);
        lines_[0] = s.lineA.data();
        lines_[1] = s.lineB.data();
    }

    // Row `row` of the source, blended horizontally; `keep` is the other row
    // the output row reads, which must stay.
    const uint16_t* get(int row, int keep) {
        for (int i = 0; i < 2; ++i)
            if (held_[i] == row) return lines_[i];
        const int slot = slotFor(held_, keep);
        gatherColumns<Channels, false, BlendBytes>(src_ + static_cast<size_t>(row) * stride_, cols_,
                                                   lines_[slot]);
        held_[slot] = row;
        return lines_[slot];
    }

private:
    const uint8_t* src_;
    int stride_;
    const AxisMap& cols_;
    uint16_t* lines_[2];
    int held_[2] = {-1, -1};
};

// Which way is cheaper for a plane, in rough units of one gathered sample:
// vertical-first blends every source sample the row spans (a cheap blocked
// loop) and gathers each output sample once; horizontal-first gathers each
// output sample once per source row it makes (an upscale makes fewer rows
// than it writes, a strong downscale two per output row) and blends the two
// rows in a blocked loop.
bool verticalFirstPays(const AxisMap& rows, int spanSamples, int outSamples) {
    constexpr int64_t kBlendCost = 4, kGatherCost = 20;  // per sample
    // The rows grow with the output row, so HorizontalRows::get() gathers
    // each row once: as many times as there are distinct rows.
    int64_t distinct = 0;
    int last = -1;
    for (int y = rows.first; y < rows.end; ++y) {
        for (const int row : {rows.i0[y], rows.i1[y]}) {
            if (row <= last) continue;
            ++distinct;
            last = row;
        }
    }
    const int64_t outRows = rows.end - rows.first;
    const int64_t vertical = outRows * (kBlendCost * spanSamples + kGatherCost * outSamples);
    const int64_t horizontal = outRows * kBlendCost * outSamples + distinct * kGatherCost * outSamples;
    return vertical <= horizontal;
}

// Scales one plane of `Channels` interleaved samples per cell, row by row:
// the rows and columns outside the source are painted, the rest blended
// without a test per sample. The channel count is a template argument so
// that the inner loops unroll.
template <int Channels>
void scalePlaneOf(const uint8_t* src, int srcStride, int srcCells, int srcRows, uint8_t* dst, int dstStride,
                  int dstCells, int dstRows, const BoundBox<float>& box, const uint8_t* fill, bool nearest) {
    ScaleScratch& s = scaleScratch();
    AxisMap& cols = s.cols;
    AxisMap& rows = s.rows;
    mapAxis(cols, double(box.x0) * srcCells, double(box.width()) * srcCells, dstCells, srcCells, nearest,
            Channels);
    mapAxis(rows, double(box.y0) * srcRows, double(box.height()) * srcRows, dstRows, srcRows, nearest, 1);
    const int x0 = cols.first, x1 = cols.end;
    // The source samples the rows read.
    int lo = srcCells * Channels, hi = -1;
    for (int x = x0; x < x1; ++x) {
        lo = std::min(lo, std::min(cols.i0[x], cols.i1[x]));
        hi = std::max(hi, std::max(cols.i0[x], cols.i1[x]) + Channels - 1);
    }
    const int outSamples = (x1 - x0) * Channels;
    const bool verticalFirst = hi >= lo && verticalFirstPays(rows, hi - lo + 1, outSamples);
    // One cell past the source's last, for gatherColumns().
    if (verticalFirst) s.vertical.resize(static_cast<size_t>(srcCells + 1) * Channels);
    HorizontalRows<Channels> horizontal(src, srcStride, cols, s);
    for (int y = 0; y < dstRows; ++y) {
        uint8_t* out = dst + static_cast<size_t>(y) * dstStride;
        if (y < rows.first || y >= rows.end) {
            paint<Channels>(out, dstCells, fill);
            continue;
        }
        paint<Channels>(out, x0, fill);
        paint<Channels>(out + x1 * Channels, dstCells - x1, fill);
        if (x0 == x1) continue;
        const int row0 = rows.i0[y], row1 = rows.i1[y], wy = rows.w[y];
        if (verticalFirst) {
            // The rows jump by more than the hardware's prefetch follows: ask
            // for the next output row's source while this one is worked on.
            if (y + 1 < rows.end) {
                prefetchSpan(src + static_cast<size_t>(rows.i0[y + 1]) * srcStride + lo, hi - lo + 1);
                prefetchSpan(src + static_cast<size_t>(rows.i1[y + 1]) * srcStride + lo, hi - lo + 1);
            }
            uint16_t* vertical = s.vertical.data();
            blendByteRows(src + static_cast<size_t>(row0) * srcStride + lo,
                          src + static_cast<size_t>(row1) * srcStride + lo, wy, vertical + lo, hi - lo + 1);
            gatherColumns<Channels, true, BlendWords>(vertical, cols, out);
            continue;
        }
        const uint16_t* h0 = horizontal.get(row0, row1);
        const uint16_t* h1 = horizontal.get(row1, row0);
        blendWordRows(h0 + x0 * Channels, h1 + x0 * Channels, wy, out + x0 * Channels, outSamples);
    }
}

void scalePlane(const uint8_t* src, int srcStride, int srcCells, int srcRows, uint8_t* dst, int dstStride,
                int dstCells, int dstRows, const BoundBox<float>& box, int channels, const uint8_t* fill,
                bool nearest) {
    if (channels == 1) {
        scalePlaneOf<1>(src, srcStride, srcCells, srcRows, dst, dstStride, dstCells, dstRows, box, fill,
                        nearest);
    } else {
        scalePlaneOf<2>(src, srcStride, srcCells, srcRows, dst, dstStride, dstCells, dstRows, box, fill,
                        nearest);
    }
}

// True when `box` takes whole source pixels at the destination's size and
// lies inside the source: the scaler then copies lines.
bool isPlainCopy(const ImageBase& s, const BoundBox<float>& box, int dstW, int dstH, int& x, int& y) {
    const double fx = double(box.x0) * s.width(), fy = double(box.y0) * s.height();
    const double fw = double(box.width()) * s.width(), fh = double(box.height()) * s.height();
    x = static_cast<int>(std::lround(fx));
    y = static_cast<int>(std::lround(fy));
    const double eps = 1e-3;
    return std::fabs(fw - dstW) < eps && std::fabs(fh - dstH) < eps && std::fabs(fx - x) < eps &&
           std::fabs(fy - y) < eps && x % 2 == 0 && y % 2 == 0 && x >= 0 && y >= 0 && x + dstW <= s.width() &&
           y + dstH <= s.height();
}

}  // namespace

void ImageBase::crop_resize(const ImageBase& source, const BoundBox<float>& box, const MmzBlob* /*work*/,
                            const Rgb& colour, int interpolation, int reserved) {
    CHECK(interpolation == 0 || interpolation == 1) << "crop_resize interpolation " << interpolation;
    CHECK_EQ(reserved, 0) << "crop_resize reserved argument";
    CHECK(memory_ != source.memory_) << "crop_resize onto its own source";
    int px = 0, py = 0;
    if (isPlainCopy(source, box, width_, height_, px, py)) {
        for (int y = 0; y < height_; ++y) {
            std::memcpy(luma() + static_cast<size_t>(y) * stride_,
                        source.luma() + static_cast<size_t>(y + py) * source.stride_ + px, width_);
        }
        for (int y = 0; y < height_ / 2; ++y) {
            std::memcpy(chroma() + static_cast<size_t>(y) * stride_,
                        source.chroma() + static_cast<size_t>(y + py / 2) * source.stride_ + px, width_);
        }
    } else {
        const Yuv yuv = to_yuv(colour);
        const uint8_t fillY[1] = {yuv.y};
        const uint8_t fillUV[2] = {yuv.u, yuv.v};
        const bool nearest = interpolation == 1;
        scalePlane(source.luma(), source.stride_, source.width_, source.height_, luma(), stride_, width_,
                   height_, box, 1, fillY, nearest);
        scalePlane(source.chroma(), source.stride_, source.width_ / 2, source.height_ / 2, chroma(), stride_,
                   width_ / 2, height_ / 2, box, 2, fillUV, nearest);
    }
    set_annotations(source.annotations().transformed(box, BoundBox<float>(0, 0, 1, 1)));
}

namespace {

void checkRegion(const Yuv420spRegion& r, const char* side) {
    CHECK(r.w > 0 && r.h > 0 && r.x % 2 == 0 && r.y % 2 == 0 && r.w % 2 == 0 && r.h % 2 == 0 &&
          r.width % 2 == 0 && r.height % 2 == 0)
        << side << " region (" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ") of " << r.width
        << " x " << r.height << " is empty or odd";
    CHECK(r.x + r.w <= r.width && r.y + r.h <= r.height)
        << side << " region (" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << ") does not fit "
        << r.width << " x " << r.height;
    CHECK(r.lumaStride >= r.width && r.chromaStride >= r.width)
        << side << " strides " << r.lumaStride << "/" << r.chromaStride << " below width " << r.width;
}

}  // namespace

namespace {

// `rows` rows of `width` bytes. Rows that lie back to back on both sides
// (whole rows, no padding) are one block: one call instead of one per row.
void copyRows(uint8_t* to, size_t toStride, const uint8_t* from, size_t fromStride, size_t width, int rows) {
    if (rows <= 0) return;
    if (width == toStride && width == fromStride) {
        std::memmove(to, from, width * static_cast<size_t>(rows));
        return;
    }
    for (int y = 0; y < rows; ++y) std::memmove(to + y * toStride, from + y * fromStride, width);
}

}  // namespace

int misys_2d_yuv420sp_roi_copy(const Yuv420spRegion& src, const Yuv420spRegion& dst) {
    checkRegion(src, "source");
    checkRegion(dst, "destination");
    CHECK(src.w == dst.w && src.h == dst.h)
        << "2-D copy of " << src.w << " x " << src.h << " into a region of " << dst.w << " x " << dst.h;
    const auto planeBytes = [](uint16_t stride, int rows) { return static_cast<size_t>(stride) * rows; };
    const uint8_t* sy = mmz::resolve_phy(src.lumaPhy, planeBytes(src.lumaStride, src.height), "source luma");
    const uint8_t* suv =
        mmz::resolve_phy(src.chromaPhy, planeBytes(src.chromaStride, src.height / 2), "source chroma");
    uint8_t* dy = mmz::resolve_phy(dst.lumaPhy, planeBytes(dst.lumaStride, dst.height), "destination luma");
    uint8_t* duv =
        mmz::resolve_phy(dst.chromaPhy, planeBytes(dst.chromaStride, dst.height / 2), "destination chroma");
    copyRows(dy + static_cast<size_t>(dst.y) * dst.lumaStride + dst.x, dst.lumaStride,
             sy + static_cast<size_t>(src.y) * src.lumaStride + src.x, src.lumaStride, src.w, src.h);
    copyRows(duv + static_cast<size_t>(dst.y / 2) * dst.chromaStride + dst.x, dst.chromaStride,
             suv + static_cast<size_t>(src.y / 2) * src.chromaStride + src.x, src.chromaStride, src.w,
             src.h / 2);
    const MmzMemory::Ptr from = mmz::block_at_phy(src.lumaPhy);
    const MmzMemory::Ptr to = mmz::block_at_phy(dst.lumaPhy);
    if (from && to) {
        const auto region = [](const Yuv420spRegion& r) {
            return BoundBox<float>(float(r.x) / r.width, float(r.y) / r.height, float(r.x + r.w) / r.width,
                                   float(r.y + r.h) / r.height);
        };
        to->set_annotations(from->annotations().transformed(region(src), region(dst)));
    }
    return 0;
}
