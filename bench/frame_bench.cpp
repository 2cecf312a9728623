// The frame path of the simulator and the service: reading one frame out of
// the shared frame ring with both images copied into the frame's resources,
// beside a plain memcpy of the same bytes (the floor; the aim is within 2x
// of it), and rendering one frame of the bundled walking person (the aim is
// under 10 ms, a third of a 30 fps frame period).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelo_util/FrameReader.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/FrameRing.h"
#include "sim/Scene.h"
#include "sim/VideoModule.h"

namespace {

using namespace framering;

constexpr int kLargeW = devsim::VideoModule::kLargeWidth, kLargeH = devsim::VideoModule::kLargeHeight;
constexpr int kSmallW = devsim::VideoModule::kSmallWidth, kSmallH = devsim::VideoModule::kSmallHeight;

size_t frameBytes() {
    return size_t(kLargeW) * kLargeH * 3 / 2 + size_t(kSmallW) * kSmallH * 3 / 2;
}

void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<uint8_t> from(frameBytes(), 0x5a), to(frameBytes());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameBytes()));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

// A real ring file; each iteration publishes the next frame (two atomic
// stores and a wake-up) and reads it with the frame reader.
void BM_RingReadAndCopy(benchmark::State& state) {
    char dir[] = "/tmp/vorda-bench-XXXXXX";
    if (!::mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string path = std::string(dir) + "/frames.ring";
    RingHeader header;
    header.slotCount = 4;
    header.fps = 30;
    const ImageGeometry large{kLargeW, kLargeH, kLargeW}, small{kSmallW, kSmallH, kSmallW};
    header.slotSize = static_cast<uint32_t>(slot_size_for(large, small, kMaxRecords));
    std::string why;
    auto ring = RingFile::create(path, header, why);
    const devsim::Scene scene = devsim::walking_person_scene();
    for (uint32_t i = 0; i < header.slotCount; ++i) {
        SlotInfo info;
        info.large = large;
        info.small = small;
        info.viewBox = BoundBox<float>(0, 0, 1, 1);
        info.annotations = devsim::annotate(scene, devsim::CameraPose{}, 1.0);
        uint8_t* slot = ring->data() + kHeaderSize + size_t(i) * header.slotSize;
        std::memset(slot + kSlotHeaderSize, 0x40 + int(i), large.bytes() + small.bytes());
        write_slot_fields(slot, info);
    }
    FrameReader reader(path, std::make_shared<FrameDetailDict>());
    auto largeRes = std::make_shared<ResourceImage>(nullptr, "large");
    auto smallRes = std::make_shared<ResourceImage>(nullptr, "small");
    uint64_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        store_release(ring->slot(sequence) + kOffSequence, sequence);
        store_release(ring->data() + kOffPublished, sequence);
        wake_all(ring->data() + kOffPublished);
        auto frame = reader.read(largeRes, smallRes);
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameBytes()));
    ring.reset();
    ::unlink(path.c_str());
    ::rmdir(dir);
}
BENCHMARK(BM_RingReadAndCopy)->Unit(benchmark::kMicrosecond);

// Annotating and painting the large and the small picture of one frame,
// as the video thread does into a ring slot.
void BM_RenderFrame(benchmark::State& state) {
    const devsim::Scene scene = devsim::walking_person_scene();
    std::vector<uint8_t> large(size_t(kLargeW) * kLargeH * 3 / 2), small(size_t(kSmallW) * kSmallH * 3 / 2);
    devsim::CameraPose pose;
    double t = 0;
    for (auto _ : state) {
        pose.pan = 5 * std::sin(t);
        const AnnotationRecord truth = devsim::annotate(scene, pose, t);
        devsim::render(pose, truth, large.data(), kLargeW, kLargeH, kLargeW);
        devsim::render(pose, truth, small.data(), kSmallW, kSmallH, kSmallW);
        benchmark::DoNotOptimize(large.data());
        benchmark::DoNotOptimize(small.data());
        t += 1.0 / 30;
    }
}
BENCHMARK(BM_RenderFrame)->Unit(benchmark::kMillisecond);

}  // namespace
