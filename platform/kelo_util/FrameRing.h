#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kelo_core/Annotation.h"
#include "kelo_core/BoundBox.h"

// The frame ring: the camera process (on a development machine, devsim)
// writes each camera frame, its large and small NV12 images and the ground
// truth drawn into them, into a file "frames.ring" in the IPC directory that
// both sides map shared. All numbers are little-endian; the three sequence
// fields are 8-byte aligned and accessed atomically.
//
// Header (kHeaderSize bytes at offset 0):
//   off size field
//     0   4  magic kMagic ("FRNG")
//     4   2  version kVersion
//     6   2  header size (kHeaderSize)
//     8   4  slot count, kMinSlots..kMaxSlots
//    12   4  slot size in bytes, a multiple of 64, >= kSlotHeaderSize
//    16   4  pace mode: 0 real time, 1 lock-step
//    20   4  frames per second, 1..240
//    24   8  published sequence: the newest whole slot, 0 before the first,
//            at most kMaxSequence; stored with release order after the slot
//            is written
//    32   8  acknowledged sequence: written by the reader (the service) when
//            it is done with a frame; the lock-step writer waits for it
//    40   4  the reader's process id, 0 before a reader has held a slot: the
//            holds below are that process's; the writer ignores the holds of
//            a process that is gone
//    44  20  reserved, zero
//
// Slot of sequence s (s >= 1) at kHeaderSize + (s % slot count) x slot size:
//   off size field
//     0   8  sequence: 0 while the slot is being written, then s
//     8   8  time stamp, microseconds of simulated camera time (i64)
//    16  12  large image width, height, stride (u32 each)
//    28  12  small image width, height, stride (u32 each)
//    40  16  view box x0, y0, x1, y1 (f32, normalised to the image)
//    56   4  gimbal pan, degrees (f32)
//    60   4  gimbal pitch, degrees (f32)
//    64   4  zoom ratio (f32)
//    68   4  record count, 0..kMaxRecords
//    72   4  scene flags: bit 0 whiteboard present, bit 1 laser spot present,
//            bit 2 composition point present
//    76  32  whiteboard corners, 4 x (x, y) f32, clockwise from top-left
//   108   8  laser spot (x, y) f32
//   116   8  composition point (x, y) f32
//   124   4  holds: how many of the reader's images lie in this slot. The
//            reader reads the images in place and holds the slot while any
//            of them lives; the writer writes a slot only while its holds
//            are 0 (a real-time writer drops the frame instead, a lock-step
//            one waits). Written by the reader only, never by the writer's
//            field writes.
//   128      large image: stride x height luma bytes, then stride x height / 2
//            interleaved U/V bytes
//     ..     small image, the same way, right after the large one
//     ..     record count records of kRecordSize bytes, right after the small
//            image; all end within the slot
//
// Record (one annotated object, coordinates normalised to the images):
//   off size field
//     0   8  kind, the detector type bit (u64)
//     8   4  identity (i32)
//    12   4  flags: bit 0 head, bit 1 face, bit 2 frontal
//    16  16  box x0, y0, x1, y1 (f32)
//    32  16  head box
//    48  16  face box
//    64  40  five face landmarks (x, y) f32: eyes, nose, mouth corners
//   104   4  hand count, 0..kMaxHands
//   108  40  kMaxHands hands: box (16 bytes f32), gesture (i32)
//   148   4  reserved, zero
//
// Images are even-sized, 2..kMaxDimension pixels a side, at most kMaxPixels
// pixels (room for the camera's 1920 x 1080 and its 1080 x 1920 portrait
// twin, with a margin), stride >= width. Every float must be finite. A slot
// is read by holding it, checking its sequence, reading its fields and
// checking the sequence again: a slot that changed meanwhile was torn by the
// writer and is dropped. A writer claims a slot by marking its sequence 0
// and then finding no holds, a reader holds it and then finds its sequence
// unchanged (both sequentially consistent), so that of a reader and a writer
// that meet on a slot at least one sees the other.
//
// Physical addresses. The ring is the camera memory the camera process
// shares: byte `o` of the ring file has the physical address
// kPhysicalBase + o, so the large image of the slot of sequence s lies at
// kPhysicalBase + slot_offset(s) + its offset in the slot. The camera hands a
// frame to the service by that address (command 476, a 496-byte frame
// buffer record), and the service maps it in place with MI_SYS_Mmap
// (kelo_core/MiSys.h), which maps nothing but a range wholly inside one
// slot's large image. The camera keeps that slot unchanged until the
// service's answer.
//
// Virtual handles. The reader gives the images it reads in place the handle
// kVirtualBase + o in the same way, where the ring fits below the handles of
// the memory registry's own blocks (mmz::kMappedVirLimit).
namespace framering {

// Far from the synthetic addresses of the memory registry (kelo_core/Mmz.h),
// which start at 0x2'0000'0000 and grow upward.
constexpr uint64_t kPhysicalBase = 0x1'0000'0000ull;
constexpr uint64_t kVirtualBase = 0x0100'0000ull;

constexpr uint32_t kMagic = 0x474E5246;  // "FRNG"
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 64;
constexpr size_t kSlotHeaderSize = 128;
constexpr size_t kRecordSize = 152;
constexpr uint32_t kMinSlots = 3;
constexpr uint32_t kMaxSlots = 64;
constexpr uint32_t kMaxFps = 240;
constexpr uint32_t kMaxRecords = 64;
constexpr uint32_t kMaxHands = 2;
constexpr uint32_t kMaxDimension = 2048;
constexpr uint32_t kMaxPixels = 2048 * 1152;
// No camera reaches this (over 37,000 years at kMaxFps); a larger published
// sequence is nonsense, and the reader's arithmetic on sequences stays far
// from overflowing.
constexpr uint64_t kMaxSequence = uint64_t{1} << 48;
constexpr const char* kFileName = "frames.ring";

enum class PaceMode : uint32_t { RealTime = 0, LockStep = 1 };

// Header byte offsets.
constexpr size_t kOffMagic = 0, kOffVersion = 4, kOffHeaderSize = 6, kOffSlotCount = 8, kOffSlotSize = 12,
                 kOffPace = 16, kOffFps = 20, kOffPublished = 24, kOffAcknowledged = 32, kOffReaderPid = 40;
// Slot byte offsets.
constexpr size_t kOffSequence = 0, kOffTime = 8, kOffLarge = 16, kOffSmall = 28, kOffViewBox = 40,
                 kOffPan = 56, kOffPitch = 60, kOffZoom = 64, kOffRecordCount = 68, kOffSceneFlags = 72,
                 kOffBoard = 76, kOffLaser = 108, kOffComposition = 116, kOffHolds = 124;

struct RingHeader {
    uint32_t slotCount = 0;
    uint32_t slotSize = 0;
    PaceMode pace = PaceMode::RealTime;
    uint32_t fps = 0;
};

struct ImageGeometry {
    uint32_t width = 0, height = 0, stride = 0;
    size_t bytes() const { return static_cast<size_t>(stride) * height * 3 / 2; }
};

// Everything of a slot but the pixels, and where the pixels are.
struct SlotInfo {
    uint64_t sequence = 0;
    int64_t timeUs = 0;
    ImageGeometry large, small;
    BoundBox<float> viewBox;
    float pan = 0, pitch = 0, zoom = 1;
    AnnotationRecord annotations;
    size_t largeOffset = 0, smallOffset = 0;  // from the slot's start
};

// The bytes a slot needs for these images and records, rounded up to 64.
size_t slot_size_for(const ImageGeometry& large, const ImageGeometry& small, uint32_t records);
// The file size of a ring with this header.
size_t ring_bytes(const RingHeader& header);
// Where the slot of `sequence` starts.
size_t slot_offset(const RingHeader& header, uint64_t sequence);
// The physical address and the virtual handle of the byte at `offset` in the
// slot of `sequence` (the handle may lie beyond the 32 bits of one).
inline uint64_t slot_phy(const RingHeader& header, uint64_t sequence, size_t offset) {
    return kPhysicalBase + slot_offset(header, sequence) + offset;
}
inline uint64_t slot_vir(const RingHeader& header, uint64_t sequence, size_t offset) {
    return kVirtualBase + slot_offset(header, sequence) + offset;
}
// The physical address of the large image in the slot of `sequence`, whose
// fields are `info`.
inline uint64_t large_image_phy(const RingHeader& header, uint64_t sequence, const SlotInfo& info) {
    return slot_phy(header, sequence, info.largeOffset);
}

// Checks the header at `data` against the size of the file it came from.
// False with the reason in `why`.
bool parse_ring_header(const uint8_t* data, size_t fileSize, RingHeader& out, std::string& why);
// Parses the slot of `slotSize` bytes at `slot`: every size, offset, count
// and float is checked against the slot. False with the reason in `why`.
bool parse_frame_slot(const uint8_t* slot, size_t slotSize, SlotInfo& out, std::string& why);

void write_ring_header(uint8_t* data, const RingHeader& header);
// Writes the fields and records of `info` (not the sequence, not the holds,
// not the pixels) into a slot; the caller has sized it with slot_size_for.
// Objects beyond kMaxRecords and hands beyond kMaxHands are left out.
void write_slot_fields(uint8_t* slot, const SlotInfo& info);

// The atomic sequence fields (8-byte aligned in a mapped ring).
uint64_t load_acquire(const uint8_t* field);
uint64_t load_relaxed(const uint8_t* field);
void store_release(uint8_t* field, uint64_t value);
void store_relaxed(uint8_t* field, uint64_t value);

// Cross-process wake-ups on a sequence field (a shared futex on its low 32
// bits): wait returns on a wake, a change of the word, or after `timeoutMs`.
void wait_on(const uint8_t* field, uint64_t seen, int timeoutMs);
void wake_all(const uint8_t* field);

// Holding a slot (the reader). hold_slot adds a hold and keeps it when the
// slot still holds `sequence` (true); otherwise it takes the hold back
// (false): the writer has claimed the slot. release_slot takes one back and
// wakes a writer waiting for the slot.
bool hold_slot(uint8_t* slot, uint64_t sequence);
void release_slot(uint8_t* slot);
uint32_t slot_holds(const uint8_t* slot);
// Every slot's holds to 0.
void clear_holds(uint8_t* data, const RingHeader& header);
// A reader process takes the ring over before it holds a slot: when the
// holds were another process's (one that ended, or one that was replaced),
// they are cleared and the reader's process id becomes this process's.
// Readers within one process share the holds.
void take_over_holds(uint8_t* data, const RingHeader& header);

// Writing a slot (the writer). Marks the slot's sequence 0 when the reader
// holds nothing of it (true); otherwise leaves it as it was (false).
bool claim_slot(uint8_t* slot);
// Waits until the slot's holds change from `seen`, for at most `timeoutMs`.
void wait_for_release(const uint8_t* slot, uint32_t seen, int timeoutMs);
// True when the process that holds slots of the ring at `data` has ended:
// its holds are stale. Clears them and the reader's process id.
bool reader_gone(uint8_t* data, const RingHeader& header);

// A ring file mapped shared. The writer creates it whole under a temporary
// name and renames it into place, so that a reader never maps a half-made
// ring; the reader opens it read-write, for the acknowledged sequence.
//
// The camera may shrink the file under an opened ring, and touching the
// vanished part of a mapping raises SIGBUS. An opened ring is guarded: the
// process's SIGBUS handler maps zero pages over the vanished part, the read
// goes on with zeros and vanished() turns true, so that the reader refuses
// the ring instead of dying. Faults outside a guarded ring go on to the
// handler that was there before.
class RingFile {
public:
    ~RingFile();
    RingFile(const RingFile&) = delete;
    RingFile& operator=(const RingFile&) = delete;

    // Null with the reason in `why`.
    static std::unique_ptr<RingFile> create(const std::string& path, const RingHeader& header,
                                            std::string& why);
    // `opened`, when given, gets the inode of the file that was looked at (0
    // when none could be opened), so that a refusal names the file it read,
    // not whatever lies at the path by the time it is logged.
    static std::unique_ptr<RingFile> open(const std::string& path, std::string& why,
                                          uint64_t* opened = nullptr);

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    const RingHeader& header() const { return header_; }
    uint8_t* slot(uint64_t sequence) const { return data_ + slot_offset(header_, sequence); }
    // The file's identity, to notice a ring made afresh under the same name.
    uint64_t inode() const { return inode_; }
    // True once a read of an opened ring touched a part of the file that had
    // been cut off: what was read from the ring since may be zeros.
    bool vanished() const;

private:
    RingFile() = default;
    int guard_ = -1;  // the opened ring's entry in the SIGBUS guard
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    RingHeader header_;
    uint64_t inode_ = 0;
};

// The inode of the file at `path`, 0 when there is none.
uint64_t inode_of(const std::string& path);

}  // namespace framering
