// The image engines and the detector decoding of the runtime-library
// stand-in, each beside a floor in the same run.
//
// Image floors are a plain memcpy of the bytes in question: the scaler and
// the 2-D copy cannot move a frame faster than that. The crop_resize
// benchmarks name the bytes of their output; a downscale reads only part of
// its source, so its ratio is best read against both the output's and the
// source's floor.
//
// The frame path's crops (the tracker's and the composition's windows of the
// large image) are also set beside the plainest bilinear scaler of the same
// sizes.
//
// The decoder runs on the class detector's outputs as the bundled network
// details describe them (512 x 288 input, one stride-8 layer of 36 x 64
// cells, four classes, INT16 with padded cells), once with a few objects and
// once with a crowd of candidates that the suppression has to sort out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelo_core/Image.h"
#include "kelo_model/ModelFunctions.h"
#include "kelo_util/DetectorHandler.h"
#include "kelo_util/NetworkStore.h"

namespace {

constexpr int kFrameW = 1920, kFrameH = 1080;
constexpr int kNetW = 512, kNetH = 288;
constexpr int kRoiW = 640, kRoiH = 360, kSquare = 640;

size_t nv12Bytes(int w, int h) {
    return static_cast<size_t>(w) * h * 3 / 2;
}

// A frame with texture everywhere (so that no path can skip flat areas) and
// one annotated subject, as the simulator renders them.
std::unique_ptr<ImageBase> texturedFrame(int w, int h) {
    auto img = std::make_unique<ImageBase>(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img->luma()[size_t(y) * w + x] = static_cast<uint8_t>(x * 7 + y * 3);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x) img->chroma()[size_t(y) * w + x] = static_cast<uint8_t>(128 + (x ^ y));
    AnnotationRecord truth;
    AnnotatedObject subject;
    subject.kind = 1;
    subject.identity = 1;
    subject.box = BoundBox<float>(0.4f, 0.2f, 0.6f, 0.9f);
    truth.objects.push_back(subject);
    img->set_annotations(truth);
    return img;
}

// ---- Floors -----------------------------------------------------------------

void BM_Memcpy(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> from(bytes, 0x5a), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// A 1920 x 1080 frame, a 512 x 288 network input, the 640 x 360 region.
BENCHMARK(BM_Memcpy)
    ->Arg(nv12Bytes(kFrameW, kFrameH))
    ->Arg(nv12Bytes(kNetW, kNetH))
    ->Arg(nv12Bytes(kRoiW, kRoiH));

// ---- Image engines -------------------------------------------------------

// 1920 x 1080 onto an image of its own size: the whole frame (line copies)
// and a 2x zoom window, which has to scale.
void BM_CropResizeFrameToFrame(benchmark::State& state) {
    const auto src = texturedFrame(kFrameW, kFrameH);
    ImageBase dst(kFrameW, kFrameH);
    const BoundBox<float> box =
        state.range(0) == 0 ? BoundBox<float>(0, 0, 1, 1) : BoundBox<float>(0.25f, 0.25f, 0.75f, 0.75f);
    state.SetLabel(state.range(0) == 0 ? "whole frame" : "2x zoom window");
    for (auto _ : state) {
        dst.crop_resize(*src, box, nullptr, Rgb{0, 0, 0}, 0, 0);
        benchmark::DoNotOptimize(dst.luma());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * nv12Bytes(kFrameW, kFrameH));
}
BENCHMARK(BM_CropResizeFrameToFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 1920 x 1080 onto the 512 x 288 network input, bilinear.
void BM_CropResizeFrameToNetwork(benchmark::State& state) {
    const auto src = texturedFrame(kFrameW, kFrameH);
    ImageBase dst(kNetW, kNetH);
    for (auto _ : state) {
        dst.crop_resize(*src, BoundBox<float>(0, 0, 1, 1), nullptr, Rgb{0, 0, 0}, 0, 0);
        benchmark::DoNotOptimize(dst.luma());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * nv12Bytes(kNetW, kNetH));
}
BENCHMARK(BM_CropResizeFrameToNetwork)->Unit(benchmark::kMicrosecond);

// A 640 x 360 image into the middle band of a 640 x 640 one (letterboxing).
void BM_RoiCopy(benchmark::State& state) {
    const auto src = texturedFrame(kRoiW, kRoiH);
    ImageBase dst(kSquare, kSquare);
    const auto side = [](const ImageBase& img, uint16_t x, uint16_t y) {
        Yuv420spRegion r;
        r.lumaPhy = img.phy_addr();
        r.chromaPhy = img.phy_addr() + uint64_t(img.stride()) * img.height();
        r.lumaStride = r.chromaStride = static_cast<uint16_t>(img.stride());
        r.width = static_cast<uint16_t>(img.width());
        r.height = static_cast<uint16_t>(img.height());
        r.x = x;
        r.y = y;
        r.w = kRoiW;
        r.h = kRoiH;
        return r;
    };
    const Yuv420spRegion from = side(*src, 0, 0);
    const Yuv420spRegion into = side(dst, 0, (kSquare - kRoiH) / 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(misys_2d_yuv420sp_roi_copy(from, into));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * nv12Bytes(kRoiW, kRoiH));
}
BENCHMARK(BM_RoiCopy)->Unit(benchmark::kMicrosecond);

// ---- The crops of the frame path, each beside its floors -----------------
//
// The tracker's crop: the same window of the large image onto the 256 x 256
// search input and the 128 x 128 template input, as one tracker pass takes
// them. The composition's crop: a window of the large image onto its
// 512 x 288 input. Each is measured beside two floors: a memcpy of the bytes
// it writes, and the plainest bilinear scaler of the same sizes (tables made
// outside the timing, no fill, no annotations), which any scaler that reads
// four source samples per output sample cannot beat by much.

// A person's box with the tracker's context around it, and the composition's
// window.
const BoundBox<float> kTrackerWindow(0.30f, 0.05f, 0.62f, 0.95f);
const BoundBox<float> kCompositionWindow(0.15f, 0.10f, 0.85f, 0.90f);

struct CropCase {
    const char* label;
    BoundBox<float> window;
    std::vector<std::pair<int, int>> outputs;  // width, height
};

const CropCase& cropCase(int64_t which) {
    static const CropCase cases[] = {
        {"tracker: search 256x256 + template 128x128", kTrackerWindow, {{256, 256}, {128, 128}}},
        {"composition: 512x288", kCompositionWindow, {{kNetW, kNetH}}}};
    return cases[which];
}

size_t outputBytes(const CropCase& c) {
    size_t bytes = 0;
    for (const auto& [w, h] : c.outputs) bytes += nv12Bytes(w, h);
    return bytes;
}

void BM_FrameCrop(benchmark::State& state) {
    const CropCase& c = cropCase(state.range(0));
    const auto src = texturedFrame(kFrameW, kFrameH);
    std::vector<std::unique_ptr<ImageBase>> outputs;
    for (const auto& [w, h] : c.outputs) outputs.push_back(std::make_unique<ImageBase>(w, h));
    for (auto _ : state) {
        for (auto& out : outputs) {
            out->crop_resize(*src, c.window, nullptr, Rgb{0, 0, 0}, 0, 0);
            benchmark::DoNotOptimize(out->luma());
        }
    }
    state.SetLabel(c.label);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * outputBytes(c)));
}
BENCHMARK(BM_FrameCrop)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same crops from frames that the caches no longer hold, as the worker
// meets them: each pass takes the next of a few frames, more than the last
// level cache holds, and the previous pass's frame for the tracker's template.
void BM_FrameCropColdSource(benchmark::State& state) {
    const CropCase& c = cropCase(state.range(0));
    constexpr int kFrames = 6;
    std::vector<std::unique_ptr<ImageBase>> frames;
    for (int i = 0; i < kFrames; ++i) frames.push_back(texturedFrame(kFrameW, kFrameH));
    std::vector<std::unique_ptr<ImageBase>> outputs;
    for (const auto& [w, h] : c.outputs) outputs.push_back(std::make_unique<ImageBase>(w, h));
    int next = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < outputs.size(); ++k) {
            const ImageBase& src = *frames[(next + kFrames - static_cast<int>(k)) % kFrames];
            outputs[k]->crop_resize(src, c.window, nullptr, Rgb{0, 0, 0}, 0, 0);
            benchmark::DoNotOptimize(outputs[k]->luma());
        }
        next = (next + 1) % kFrames;
    }
    state.SetLabel(c.label);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * outputBytes(c)));
}
BENCHMARK(BM_FrameCropColdSource)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Floor 1: the bytes the crop writes, copied.
void BM_FrameCropMemcpyFloor(benchmark::State& state) {
    const CropCase& c = cropCase(state.range(0));
    const size_t bytes = outputBytes(c);
    std::vector<uint8_t> from(bytes, 0x5a), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(c.label);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FrameCropMemcpyFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Floor 2: the plainest bilinear scaler. One axis's tables: for each output
// sample the first of its two source samples and the second's weight in 1/256.
struct FloorAxis {
    std::vector<int> index, weight;
    FloorAxis(double start, double span, int count, int sourceCount) : index(count), weight(count) {
        for (int k = 0; k < count; ++k) {
            const double pos = start + (k + 0.5) * span / count - 0.5;
            const int lo = std::clamp(static_cast<int>(pos), 0, sourceCount - 2);
            index[k] = lo;
            weight[k] = std::clamp(static_cast<int>((pos - lo) * 256), 0, 256);
        }
    }
};

template <int Channels>
void floorPlane(const uint8_t* src, int srcStride, const FloorAxis& cols, const FloorAxis& rows, uint8_t* dst,
                int dstCells) {
    for (size_t y = 0; y < rows.index.size(); ++y) {
        const uint8_t* r0 = src + static_cast<size_t>(rows.index[y]) * srcStride;
        const uint8_t* r1 = r0 + srcStride;
        const int wy = rows.weight[y];
        uint8_t* out = dst + y * dstCells * Channels;
        for (int x = 0; x < dstCells; ++x) {
            const int a = cols.index[x] * Channels, wx = cols.weight[x];
            for (int ch = 0; ch < Channels; ++ch) {
                const int top = r0[a + ch] * 256 + (r0[a + Channels + ch] - r0[a + ch]) * wx;
                const int bottom = r1[a + ch] * 256 + (r1[a + Channels + ch] - r1[a + ch]) * wx;
                out[x * Channels + ch] =
                    static_cast<uint8_t>((top * 256 + (bottom - top) * wy + 32768) >> 16);
            }
        }
    }
}

void BM_FrameCropBilinearFloor(benchmark::State& state) {
    const CropCase& c = cropCase(state.range(0));
    const auto src = texturedFrame(kFrameW, kFrameH);
    struct Plan {
        FloorAxis lumaCols, lumaRows, chromaCols, chromaRows;
        std::vector<uint8_t> out;
        int w;
    };
    std::vector<Plan> plans;
    const BoundBox<float>& b = c.window;
    for (const auto& [w, h] : c.outputs) {
        plans.push_back({FloorAxis(b.x0 * kFrameW, b.width() * kFrameW, w, kFrameW),
                         FloorAxis(b.y0 * kFrameH, b.height() * kFrameH, h, kFrameH),
                         FloorAxis(b.x0 * kFrameW / 2, b.width() * kFrameW / 2, w / 2, kFrameW / 2),
                         FloorAxis(b.y0 * kFrameH / 2, b.height() * kFrameH / 2, h / 2, kFrameH / 2),
                         std::vector<uint8_t>(nv12Bytes(w, h)), w});
    }
    for (auto _ : state) {
        for (Plan& p : plans) {
            floorPlane<1>(src->luma(), src->stride(), p.lumaCols, p.lumaRows, p.out.data(), p.w);
            floorPlane<2>(src->chroma(), src->stride(), p.chromaCols, p.chromaRows,
                          p.out.data() + p.w * p.lumaRows.index.size(), p.w / 2);
            benchmark::DoNotOptimize(p.out.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel(c.label);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * outputBytes(c)));
}
BENCHMARK(BM_FrameCropBilinearFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- Detector decoding ---------------------------------------------------

constexpr uint32_t kRows = 36, kCols = 64, kClasses = 4, kCell = 16;  // bytes

KELO_MODEL_BLOB_INFO_S outputInfo(const char* name, float scale, uint64_t id) {
    KELO_MODEL_BLOB_INFO_S b;
    b.name = name;
    b.enBlobType = KELO_BLOB_INT16;
    b.u32ShapeVec = {1, kRows, kCols, kClasses};
    b.u32CellStride = kCell;
    b.fScale = scale;
    b.u32BufSize = b.cells() * kCell;
    b.resource = id;
    return b;
}

ParamCfg::Ptr detectorParams() {
    std::string error;
    auto db = DatabaseJson::parse(R"({"width": 512, "height": 288, "nms": 0.5,
        "s8": {"fmapHeight": 36, "fmapWidth": 64, "stride": 8, "types": [1, 2, 4, 8],
               "confThreshold": [0.5, 0.5, 0.5, 0.5]}})",
                                  error);
    return std::make_shared<ParamCfg>(db, "");
}

struct DetectorOutputs {
    std::shared_ptr<BlobSSCInt16> cls, loc;
    ResourceMap map() const { return {{2, cls}, {4, loc}}; }
};

// `candidates` cells of class 0 above the threshold, spread over the map,
// each with a box reaching `reach` pixels from its anchor on every side.
DetectorOutputs detectorOutputs(int candidates, float reach) {
    const auto clsInfo = outputInfo("cls8", 1.0f / 32768, 2);
    const auto locInfo = outputInfo("loc8", 0.0625f, 4);
    DetectorOutputs o{
        std::make_shared<BlobSSCInt16>(clsInfo, 2, "cls8", std::make_shared<MmzMemory>(clsInfo.u32BufSize)),
        std::make_shared<BlobSSCInt16>(locInfo, 4, "loc8", std::make_shared<MmzMemory>(locInfo.u32BufSize))};
    NhwcWriter cls(o.cls->info()), loc(o.loc->info());
    cls.fill(0.1f);
    loc.fill(0);
    const uint32_t cells = kRows * kCols;
    for (int i = 0; i < candidates; ++i) {
        // A stride coprime with the cell count visits distinct cells in a scattered order.
        const uint32_t cell = (static_cast<uint32_t>(i) * 1187u) % cells;
        const uint32_t r = cell / kCols, c = cell % kCols;
        cls.set(0, r, c, 0, 0.55f + 0.4f * float(i % 97) / 97);
        for (uint32_t k = 0; k < 4; ++k) loc.set(0, r, c, k, reach);
    }
    return o;
}

// range(0): candidates above the threshold; range(1): box reach in pixels.
// Objects 40 pixels from their anchors are far enough apart to be kept; a
// crowd of 16-pixel boxes on neighbouring cells overlaps and is mostly
// suppressed; 3-pixel boxes never overlap, so every candidate is kept and
// compared with every kept one (the suppression's worst case).
void BM_DetectorConvert(benchmark::State& state) {
    const DetectorHandler handler(detectorParams(), {"s8"}, {{2, 4}});
    const DetectorOutputs outputs = detectorOutputs(static_cast<int>(state.range(0)), float(state.range(1)));
    const ResourceMap resources = outputs.map();
    size_t kept = 0;
    for (auto _ : state) {
        const DetectorResult result = handler.convert(resources, BoundBox<float>(0, 0, 1, 1));
        kept = result.at(1).size();
        benchmark::DoNotOptimize(kept);
    }
    state.counters["boxes"] = static_cast<double>(kept);
}
BENCHMARK(BM_DetectorConvert)
    ->ArgNames({"candidates", "reach"})
    ->Args({10, 40})
    ->Args({2000, 16})
    ->Args({2000, 3})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
