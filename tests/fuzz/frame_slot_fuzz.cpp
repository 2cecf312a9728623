// Feeds arbitrary bytes to the frame ring's parsers: the bytes as a whole
// ring (header first) and as one slot. Whatever they accept must lie within
// the bytes given: the images and records end inside the slot, and the
// header's slots inside the file.
#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kelo_util/FrameRing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace framering;
    // An exact-size copy, so that a read past the end lands outside the allocation.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(bytes.get(), data, size);

    RingHeader header;
    std::string why;
    if (parse_ring_header(bytes.get(), size, header, why)) {
        if (ring_bytes(header) > size || header.slotCount < kMinSlots) std::abort();
    }

    SlotInfo info;
    if (parse_frame_slot(bytes.get(), size, info, why)) {
        const size_t end =
            info.smallOffset + info.small.bytes() + info.annotations.objects.size() * kRecordSize;
        if (info.largeOffset + info.large.bytes() != info.smallOffset || end > size) std::abort();
        for (const auto& o : info.annotations.objects) {
            if (o.hands.size() > kMaxHands) std::abort();
        }
    }
    return 0;
}
