// The frame ring's parsers refuse every size, offset, count and float that
// does not fit: each case spoils one field of a valid ring or slot.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kelo_core/LittleEndian.h"
#include "kelo_util/FrameRing.h"

namespace {

using namespace framering;

// Builds a geometry whose stride equals its width, so a row has no padding bytes; the tests that
// need a wider stride set all three values themselves.
ImageGeometry geometry(uint32_t w, uint32_t h) {
    return {w, h, w};
}

// A slot with small images and one annotated person with a raised hand.
SlotInfo sampleInfo() {
    // The values differ from one another and from zero, so a field the parser puts in the wrong
    // place or skips shows up as a mismatch on read-back.
    SlotInfo info;
    info.sequence = 5;
    info.timeUs = 133333;
    info.large = geometry(64, 36);
    info.small = geometry(32, 18);
    info.viewBox = BoundBox<float>(0.25f, 0.25f, 0.75f, 0.75f);
    info.pan = 3.5f;
    info.pitch = -1.25f;
    info.zoom = 2.0f;
    AnnotatedObject o;
    o.kind = 1;
    o.identity = 7;
    o.box = BoundBox<float>(0.4f, 0.2f, 0.6f, 0.9f);
    o.hasHead = true;
    o.head = BoundBox<float>(0.46f, 0.2f, 0.54f, 0.3f);
    o.hasFace = true;
    o.frontal = true;
    o.face = BoundBox<float>(0.47f, 0.21f, 0.53f, 0.29f);
    // Five landmarks from x 0.48 to 0.52 at y 0.25; the read-back test compares the whole list.
    for (int i = 0; i < 5; ++i) o.landmarks.emplace_back(0.48f + 0.01f * i, 0.25f);
    // One hand with gesture 3; the refusal cases then overwrite this hand's count and box in the
    // serialized record.
    o.hands.push_back({BoundBox<float>(0.6f, 0.2f, 0.65f, 0.25f), 3});
    info.annotations.objects.push_back(o);
    info.annotations.hasLaserSpot = true;
    info.annotations.laserSpot = Point<float>(0.1f, 0.2f);
    info.annotations.hasCompositionPoint = true;
    info.annotations.compositionPoint = Point<float>(0.55f, 0.35f);
    return info;
}

// Sizes the slot for these geometries with 1 as the last argument, matching the one annotated
// object, then writes the sequence word and the remaining fields.
std::vector<uint8_t> sampleSlot(const SlotInfo& info) {
    std::vector<uint8_t> slot(slot_size_for(info.large, info.small, 1));
    le::put32(slot.data() + kOffSequence, static_cast<uint32_t>(info.sequence));
    write_slot_fields(slot.data(), info);
    return slot;
}

// memcpy takes the float's bits without aliasing through a pointer cast, and le::put32 stores them
// in the byte order the parser reads floats in.
void putF32(uint8_t* p, float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    le::put32(p, bits);
}

TEST(FrameRingSlot, AValidSlotReadsBackWhole) {
    const SlotInfo in = sampleInfo();
    const std::vector<uint8_t> slot = sampleSlot(in);
    SlotInfo out;
    std::string why;
    ASSERT_TRUE(parse_frame_slot(slot.data(), slot.size(), out, why)) << why;
    EXPECT_EQ(out.sequence, 5u);
    EXPECT_EQ(out.timeUs, 133333);
    EXPECT_EQ(out.large.width, 64u);
    EXPECT_EQ(out.small.height, 18u);
    EXPECT_EQ(out.viewBox, in.viewBox);
    EXPECT_FLOAT_EQ(out.pan, 3.5f);
    EXPECT_FLOAT_EQ(out.pitch, -1.25f);
    EXPECT_FLOAT_EQ(out.zoom, 2.0f);
    // The large image starts right after the slot header, and the small one follows it: 64 × 36 =
    // 2304 pixels at 3/2 bytes each is 3456 bytes.
    EXPECT_EQ(out.largeOffset, kSlotHeaderSize);
    EXPECT_EQ(out.smallOffset, kSlotHeaderSize + 64 * 36 * 3 / 2);
    ASSERT_EQ(out.annotations.objects.size(), 1u);
    const AnnotatedObject& o = out.annotations.objects[0];
    EXPECT_EQ(o.kind, 1u);
    EXPECT_EQ(o.identity, 7);
    EXPECT_EQ(o.box, in.annotations.objects[0].box);
    EXPECT_TRUE(o.hasHead && o.hasFace && o.frontal);
    EXPECT_EQ(o.face, in.annotations.objects[0].face);
    EXPECT_EQ(o.landmarks, in.annotations.objects[0].landmarks);
    ASSERT_EQ(o.hands.size(), 1u);
    EXPECT_EQ(o.hands[0].gesture, 3);
    // sampleInfo never sets a whiteboard, so this checks that the flag reads back as false rather
    // than as leftover bytes.
    EXPECT_FALSE(out.annotations.hasWhiteboard);
    ASSERT_TRUE(out.annotations.hasLaserSpot);
    EXPECT_EQ(out.annotations.laserSpot, Point<float>(0.1f, 0.2f));
    ASSERT_TRUE(out.annotations.hasCompositionPoint);
    EXPECT_EQ(out.annotations.compositionPoint, Point<float>(0.55f, 0.35f));
}

TEST(FrameRingSlot, EveryBadFieldIsRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first annotation record starts after both images: header + 3456 + 32 × 18 × 3/2 = header
    // + 4320 bytes.
    const size_t record = kSlotHeaderSize + 64 * 36 * 3 / 2 + 32 * 18 * 3 / 2;
    struct Case {
        const char* name;
        size_t offset;
        bool isFloat;
        uint32_t value;
        float floatValue;
        const char* why;
    };
    // Each case spoils one 32-bit field of a valid slot. The small stride 30 is below the width
    // 32. A small height of 1000 needs 32 × 1000 × 3/2 = 48000 bytes. A record count of 40 asks
    // for more records than the slot was sized for. The offsets 16, 104 and 108 within the record
    // reach its box, its hand count and its first hand's box.
    const Case cases[] = {
        {"large width zero", kOffLarge, false, 0, 0, "large image"},
        {"large width odd", kOffLarge, false, 63, 0, "large image"},
        {"large height beyond the limit", kOffLarge + 4, false, kMaxDimension + 2, 0, "large image"},
        {"small stride below its width", kOffSmall + 8, false, 30, 0, "small image"},
        {"small image larger than the slot", kOffSmall + 4, false, 1000, 0, "the slot has"},
        {"record count beyond the limit", kOffRecordCount, false, kMaxRecords + 1, 0, "record count"},
        {"records past the slot's end", kOffRecordCount, false, 40, 0, "the slot has"},
        {"view box not a number", kOffViewBox + 8, true, 0, nan, "not finite"},
        {"zoom infinite", kOffZoom, true, 0, std::numeric_limits<float>::infinity(), "not finite"},
        {"laser spot not a number", kOffLaser, true, 0, nan, "not finite"},
        {"composition point infinite", kOffComposition + 4, true, 0, -std::numeric_limits<float>::infinity(),
         "not finite"},
        {"record box not a number", record + 16, true, 0, nan, "not finite"},
        {"three hands", record + 104, false, 3, 0, "3 hands"},
        {"hand box not a number", record + 108, true, 0, nan, "not finite"},
    };
    for (const Case& c : cases) {
        // A fresh slot for each case, so exactly one field is wrong when it is parsed.
        std::vector<uint8_t> slot = sampleSlot(sampleInfo());
        if (c.isFloat) {
            putF32(slot.data() + c.offset, c.floatValue);
        } else {
            le::put32(slot.data() + c.offset, c.value);
        }
        SlotInfo out;
        std::string why;
        EXPECT_FALSE(parse_frame_slot(slot.data(), slot.size(), out, why)) << c.name;
        // The reason only has to contain the expected phrase, so the checks do not depend on the
        // rest of the wording.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

// Both orientations of 1920 × 1080 and 2048 × 1152 pass, as does a stride of 2048 over a width of
// 1920. A height of 1154, 2048 square, width 2050 and stride 2050 are refused.
TEST(FrameRingSlot, PicturesUpToTheCamerasSizesWithAMarginAreAccepted) {
    struct Case {
        uint32_t width, height, stride;
        bool accepted;
    };
    const Case cases[] = {
        {1920, 1080, 1920, true},  {1080, 1920, 1080, true},  {2048, 1152, 2048, true},
        {1152, 2048, 1152, true},  {1920, 1080, 2048, true},  {2048, 1154, 2048, false},
        {2048, 2048, 2048, false}, {2050, 1080, 2050, false}, {1920, 1080, 2050, false},
        {4096, 4096, 4096, false},
    };
    for (const Case& c : cases) {
        SlotInfo in = sampleInfo();
        in.large = {c.width, c.height, c.stride};
        // The slot is sized for each case's own geometry, so a refusal can only come from the
        // dimension limits and never from the slot being too short.
        std::vector<uint8_t> slot(slot_size_for(in.large, in.small, 1));
        write_slot_fields(slot.data(), in);
        SlotInfo out;
        std::string why;
        EXPECT_EQ(parse_frame_slot(slot.data(), slot.size(), out, why), c.accepted)
            << c.width << " x " << c.height << " stride " << c.stride << ": " << why;
        if (!c.accepted) {
            EXPECT_NE(why.find("large image"), std::string::npos) << why;
        }
    }
}

// All-zero bytes one short of the header: the length check alone must refuse it, so the contents
// do not matter.
TEST(FrameRingSlot, ASlotShorterThanItsHeaderIsRefused) {
    std::vector<uint8_t> slot(kSlotHeaderSize - 1);
    SlotInfo out;
    std::string why;
    EXPECT_FALSE(parse_frame_slot(slot.data(), slot.size(), out, why));
}

TEST(FrameRingHeader, EveryBadFieldIsRefused) {
    RingHeader valid;
    valid.slotCount = 3;
    valid.slotSize = 1024;
    valid.pace = PaceMode::LockStep;
    valid.fps = 30;
    struct Case {
        const char* name;
        size_t offset;
        uint32_t value;
        size_t fileSize;  // 0: the ring's own size
        const char* why;
    };
    // The valid ring has 3 slots, so the case with 4 slots no longer fits the file sized for 3.
    // The published sequence is checked through the high 32 bits of its word at offset + 4, so
    // (kMaxSequence >> 32) + 1 is the first high half past the limit.
    const Case cases[] = {
        {"bad magic", kOffMagic, 0x12345678, 0, "magic"},
        {"two slots", kOffSlotCount, 2, 0, "slot count"},
        {"too many slots", kOffSlotCount, kMaxSlots + 1, 0, "slot count"},
        {"slot size not a multiple of 64", kOffSlotSize, 1000, 0, "slot size"},
        {"slot size below the slot header", kOffSlotSize, 64, 0, "slot size"},
        {"unknown pace", kOffPace, 2, 0, "pace"},
        {"zero fps", kOffFps, 0, 0, "fps"},
        {"slots beyond the file", kOffSlotCount, 4, 0, "do not fit"},
        {"file shorter than the header", kOffFps, 30, kHeaderSize - 1, "shorter"},
        {"published sequence of all ones", kOffPublished + 4, 0xffffffff, 0, "published sequence"},
        {"published sequence just past the limit", kOffPublished + 4, (kMaxSequence >> 32) + 1, 0,
         "published sequence"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file(ring_bytes(valid));
        write_ring_header(file.data(), valid);
        RingHeader out;
        std::string why;
        // The untouched header must parse first, so any later refusal comes from the one spoiled
        // field or the shortened length.
        ASSERT_TRUE(parse_ring_header(file.data(), file.size(), out, why)) << why;
        if (c.offset == kOffVersion) {
            le::put16(file.data() + c.offset, static_cast<uint16_t>(c.value));
        } else {
            le::put32(file.data() + c.offset, c.value);
        }
        // A zero fileSize keeps the full buffer length; otherwise the buffer is reported shorter
        // than it is without being resized.
        EXPECT_FALSE(parse_ring_header(file.data(), c.fileSize ? c.fileSize : file.size(), out, why))
            << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

// A ring in memory: its header and three slots of the sample's size, as a file's.
struct HoldRing {
    RingHeader header;
    std::vector<uint64_t> words;  // 8-byte aligned, as a mapping is
    HoldRing() {
        header.slotCount = 3;
        const SlotInfo info = sampleInfo();
        header.slotSize = static_cast<uint32_t>(slot_size_for(info.large, info.small, 1));
        header.fps = 30;
        // resize zero-fills the words, and write_ring_header then fills in the header part.
        words.resize(ring_bytes(header) / 8);
        write_ring_header(data(), header);
    }
    uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
    // The slot's address comes from slot_offset applied to the header and the sequence, as a
    // reader would compute it.
    uint8_t* slot(uint64_t sequence) { return data() + slot_offset(header, sequence); }
    uint32_t readerPid() { return le::get32(data() + kOffReaderPid); }
};

TEST(FrameRingHolds, AHeldSlotIsNotClaimedAndAClaimedSlotIsNotHeld) {
    HoldRing ring;
    uint8_t* slot = ring.slot(4);
    // hold_slot is given the expected sequence, so the slot's word must already hold it for the
    // hold to succeed.
    store_release(slot + kOffSequence, 4);
    ASSERT_TRUE(hold_slot(slot, 4));
    ASSERT_TRUE(hold_slot(slot, 4));  // the frame's images are held one by one
    EXPECT_EQ(slot_holds(slot), 2u);
    // While any hold is counted the writer may not claim; the following check shows a refused
    // claim also leaves the sequence alone.
    EXPECT_FALSE(claim_slot(slot));
    EXPECT_EQ(load_acquire(slot + kOffSequence), 4u) << "a refused claim leaves the slot as it was";
    release_slot(slot);
    EXPECT_FALSE(claim_slot(slot));
    release_slot(slot);
    release_slot(slot);  // one too many stays at 0
    EXPECT_EQ(slot_holds(slot), 0u);
    ASSERT_TRUE(claim_slot(slot));
    // A successful claim resets the sequence to 0, and that is why the hold for sequence 4 right
    // after it is refused.
    EXPECT_EQ(load_acquire(slot + kOffSequence), 0u);
    EXPECT_FALSE(hold_slot(slot, 4)) << "the writer has the slot";
    EXPECT_EQ(slot_holds(slot), 0u);

    // The writer's field writes leave the holds alone.
    store_release(slot + kOffSequence, 7);
    // The writer stores the new sequence before holds can succeed again; the hold count then
    // survives write_slot_fields.
    ASSERT_TRUE(hold_slot(slot, 7));
    write_slot_fields(slot, sampleInfo());
    EXPECT_EQ(slot_holds(slot), 1u);
}

TEST(FrameRingHolds, HoldsOfAProcessThatEndedOrWasReplacedAreCleared) {
    HoldRing ring;
    // The child exits at once and waitpid reaps it, so its pid names a process that has ended.
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);

    struct Case {
        const char* name;
        uint32_t pid;
        bool gone;
    };
    const Case cases[] = {
        {"no reader yet", 0, false},
        {"a live reader", static_cast<uint32_t>(getpid()), false},
        {"a reader that ended", static_cast<uint32_t>(ended), true},
    };
    for (const Case& c : cases) {
        le::put32(ring.data() + kOffReaderPid, c.pid);
        // The sequence is written again and clear_holds runs at the loop's end, so each case
        // starts with exactly one hold.
        store_release(ring.slot(2) + kOffSequence, 2);
        ASSERT_TRUE(hold_slot(ring.slot(2), 2));
        EXPECT_EQ(reader_gone(ring.data(), ring.header), c.gone) << c.name;
        // Only an ended reader loses its holds and has the reader pid reset to 0; a pid of 0 or a
        // live process keeps both.
        EXPECT_EQ(slot_holds(ring.slot(2)), c.gone ? 0u : 1u) << c.name;
        EXPECT_EQ(ring.readerPid(), c.gone ? 0u : c.pid) << c.name;
        clear_holds(ring.data(), ring.header);
    }

    // A reader taking the ring over clears another process's holds, not its own.
    le::put32(ring.data() + kOffReaderPid, static_cast<uint32_t>(ended));
    ASSERT_TRUE(hold_slot(ring.slot(2), 2));
    // The recorded reader is another process, so take-over clears its hold and records this
    // process's pid. The second take-over finds its own pid and keeps the hold.
    take_over_holds(ring.data(), ring.header);
    EXPECT_EQ(slot_holds(ring.slot(2)), 0u);
    EXPECT_EQ(ring.readerPid(), static_cast<uint32_t>(getpid()));
    ASSERT_TRUE(hold_slot(ring.slot(2), 2));
    take_over_holds(ring.data(), ring.header);
    EXPECT_EQ(slot_holds(ring.slot(2)), 1u);
}

}  // namespace
