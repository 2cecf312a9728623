#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "kelo_core/BoundBox.h"

// The items of the per-frame result list. The list is the items' bytes one
// after another (no count, no padding, no terminator); every item starts with
// its type and the number of payload bytes that follow, so that a reader can
// step over items it does not know. Little-endian; floats are IEEE 754
// binary32 copied bit for bit.
//
//   type  total  payload (offsets from the item start)
//   0     10     2: frame time stamp, int64 (always first, always one)
//   1     31     2: target number (u8), 3: alive (u8), 4: face feature
//                present (u8), 5: box given by the caller (u8), 6: subject
//                kind (u8, 0 when 5 is set), 7: box x0 y0 x1 y1 (4 x f32),
//                23: distance (f32), 27: distance score (f32)
//   2-8   30     2: box x0 y0 x1 y1 (4 x f32), 18: score (f32), 22: distance
//                (f32), 26: distance score (f32); the type tells the detector
//                type (2 human, 3 cat, 4 dog, 5 horse, 6 face, 7 head, 8 hand)
//   9     19     2: valid (u8), 3: hand box x0 y0 x1 y1 (4 x f32)
enum class FrameTlvType : uint8_t {
    TimeStamp = 0,
    Target = 1,
    Human = 2,
    Cat = 3,
    Dog = 4,
    Horse = 5,
    Face = 6,
    Head = 7,
    Hand = 8,
    HandTrackingBox = 9,
};

// One item; made once, then only read. `serialize` writes it at `out`, where
// `size` bytes are free, and returns the bytes written (its length); a list
// encoder that gives less room than the length is a broken contract.
class FrameTlvBase {
public:
    using Ptr = std::shared_ptr<FrameTlvBase>;

    explicit FrameTlvBase(int size) : _size(size) {}
    virtual ~FrameTlvBase() = default;

    virtual int serialize(uint8_t* out, int size) const = 0;
    // Total encoded length: the 2 header bytes plus the payload.
    virtual int length() const { return _size; }

protected:
    // Checks the room and writes the 2 header bytes.
    void write_header(uint8_t* out, int size, FrameTlvType type) const;

    const int _size;
};

class FrameTlvOfTs : public FrameTlvBase {
public:
    static constexpr int kLength = 10;
    explicit FrameTlvOfTs(int64_t ts) : FrameTlvBase(kLength), ts(ts) {}
    int serialize(uint8_t* out, int size) const override;

    const int64_t ts;
};

// One target of the store. Distance and score are worked out when the item
// is written: from the box for a box given by the caller or an animal, from
// the gimbal controller's estimate (or the target's face trace when that
// estimate scores below 0.8) for a person.
class FrameTlvOfTarget : public FrameTlvBase {
public:
    static constexpr int kLength = 31;
    FrameTlvOfTarget(const BoundBox<float>& box, int32_t number, int32_t selected_by_box, int32_t kind,
                     uint8_t alive, uint8_t face)
        : FrameTlvBase(kLength),
          box(box),
          number(number),
          selected_by_box(selected_by_box),
          kind(kind),
          alive(alive),
          face(face) {}
    int serialize(uint8_t* out, int size) const override;
    // (distance, score) as the item carries them.
    std::pair<float, float> distance_and_score() const;

    const BoundBox<float> box;
    const int32_t number;           // the target's position in the store's snapshot
    const int32_t selected_by_box;  // 1: the box was given by the caller
    const int32_t kind;             // CstTracklerType; 0 when selected by box
    const uint8_t alive;
    const uint8_t face;  // the target holds a face feature
};

// One detection of the latest detector results. The detector type must be
// one of the item table's (get_tlv_dettype).
class FrameTlvOfDetectorRoi : public FrameTlvBase {
public:
    static constexpr int kLength = 30;
    FrameTlvOfDetectorRoi(uint64_t dettype, const ScoredBBox<float>& roi)
        : FrameTlvBase(kLength), dettype(dettype), roi(roi) {}
    int serialize(uint8_t* out, int size) const override;

    const uint64_t dettype;
    const ScoredBBox<float> roi;
};

// The hand box that the hand tracker publishes.
class FrameTlvOfHTBox : public FrameTlvBase {
public:
    static constexpr int kLength = 19;
    FrameTlvOfHTBox(uint8_t valid, const BoundBox<float>& box)
        : FrameTlvBase(kLength), valid(valid), box(box) {}
    int serialize(uint8_t* out, int size) const override;

    const uint8_t valid;
    const BoundBox<float> box;
};

// The item type of a detector type bit (0x1 human, 0x2 cat, 0x4 dog, 0x8
// horse, 0x400 face, 0x800 head, 0x1000 hand). Any other value is a broken
// contract and fatal; callers holding outside data ask find_tlv_dettype first.
uint8_t get_tlv_dettype(const uint64_t dtype);
// The same without the check: empty for a type outside the table.
std::optional<uint8_t> find_tlv_dettype(uint64_t dtype);
