// Writes seeds for the frame slot fuzzer: whole slots with small images and
// records as the camera writes them, and a ring header.
#include <fstream>
#include <string>
#include <vector>

#include "kelo_util/FrameRing.h"

namespace {

using namespace framering;

// Opens the file in binary mode and writes the bytes as they are; the temporary stream closes the
// file at the end of the statement.
void write(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Builds one slot as the camera writes it, with `records` annotated objects; `scene` sets both the
// whiteboard and the laser-spot flags.
std::vector<uint8_t> slot(uint32_t records, bool scene) {
    SlotInfo info;
    info.timeUs = 33333;
    info.large = {8, 4, 8};
    info.small = {4, 2, 4};
    info.viewBox = BoundBox<float>(0, 0, 1, 1);
    for (uint32_t i = 0; i < records; ++i) {
        AnnotatedObject o;
        o.kind = 1;
        o.identity = static_cast<int>(i);
        o.box = BoundBox<float>(0.1f, 0.1f, 0.5f, 0.9f);
        // Even indices (0, 2) get a face, so the three-record seed mixes both cases.
        o.hasFace = i % 2 == 0;
        for (int k = 0; k < 5; ++k) o.landmarks.emplace_back(0.2f, 0.2f);
        // Only the first record carries a hand, which keeps it within the fuzzer's hand limit.
        if (i == 0) o.hands.push_back({BoundBox<float>(0.5f, 0.1f, 0.6f, 0.2f), 2});
        info.annotations.objects.push_back(o);
    }
    info.annotations.hasWhiteboard = scene;
    info.annotations.hasLaserSpot = scene;
    // Sized exactly from the two image sizes and the record count, so the records end at the
    // slot's last byte, as the fuzzer requires.
    std::vector<uint8_t> bytes(slot_size_for(info.large, info.small, records));
    write_slot_fields(bytes.data(), info);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    write(dir, "empty_slot", slot(0, false));
    write(dir, "one_record", slot(1, true));
    write(dir, "three_records", slot(3, false));
    RingHeader h;
    h.slotCount = 3;
    h.slotSize = 128;
    h.fps = 30;
    // Exactly ring_bytes(h) long, which meets the fuzzer's rule that a parsed header's slots fit
    // inside the file.
    std::vector<uint8_t> ring(ring_bytes(h));
    write_ring_header(ring.data(), h);
    write(dir, "ring", ring);
    return 0;
}
