/*
 * Writes the per-frame result items into a caller's byte buffer. Each item's serialize first
 * checks the room and writes the header through write_header, then writes its payload at fixed
 * offsets in little-endian order. Target items work out distance and score when written, from the
 * gimbal controller, the face trace or the box. A fixed table maps detector type bits to item
 * types for detection items.
 */
#include "Tasks/FrameTlv.h"

#include <glog/logging.h>

#include <unordered_map>

#include "TaskFunc/GimbalController.h"
#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/BoxDistance.h"
#include "Tasks/TaskAutoFraming.h"
#include "UserInfo/TargetProperty.h"
#include "kelo_core/LittleEndian.h"

namespace {

// The face detector bit, used to find the face trace that belongs to a target.
constexpr uint64_t kFaceType = 0x400;
// Below this score the controller's estimate gives way to the face trace.
constexpr float kTargetScoreForFace = 0.8f;
// The general estimate of the dispatcher, for kinds without their own.
constexpr int kGeneralCode = 100;

// Writes 16 bytes: x0, y0, x1, y1, each as a little-endian f32.
void put_box(uint8_t* out, const BoundBox<float>& box) {
    le::putF32(out, box.x0);
    le::putF32(out + 4, box.y0);
    le::putF32(out + 8, box.x1);
    le::putF32(out + 12, box.y1);
}

// Built once, on first use; the keys are single detector type bits.
const std::unordered_map<uint64_t, uint8_t>& tlv_map() {
    static const std::unordered_map<uint64_t, uint8_t> smapTlvmap = {
        {0x1, static_cast<uint8_t>(FrameTlvType::Human)},   {0x2, static_cast<uint8_t>(FrameTlvType::Cat)},
        {0x4, static_cast<uint8_t>(FrameTlvType::Dog)},     {0x8, static_cast<uint8_t>(FrameTlvType::Horse)},
        {0x400, static_cast<uint8_t>(FrameTlvType::Face)},  {0x800, static_cast<uint8_t>(FrameTlvType::Head)},
        {0x1000, static_cast<uint8_t>(FrameTlvType::Hand)},
    };
    return smapTlvmap;
}

}  // namespace

void FrameTlvBase::write_header(uint8_t* out, int size, FrameTlvType type) const {
    // Spelled so that the fatal text reads as the operators know it.
    CHECK(_size <= size) << "";
    out[0] = static_cast<uint8_t>(type);
    // The length byte counts only the payload. A time stamp item of 10 bytes stores 8.
    out[1] = static_cast<uint8_t>(_size - 2);
}

int FrameTlvOfTs::serialize(uint8_t* out, int size) const {
    write_header(out, size, FrameTlvType::TimeStamp);
    le::put64(out + 2, static_cast<uint64_t>(ts));
    return _size;
}

std::pair<float, float> FrameTlvOfTarget::distance_and_score() const {
    // A box given by the caller always takes the general estimate with score 0. Animals pass their
    // item type as the estimate code and report score 1.
    if (selected_by_box != 0) return {get_distance_of_bbox(kGeneralCode, box), 0.0f};
    switch (kind) {
        case HUMAN:
            break;
        case CAT:
            return {get_distance_of_bbox(static_cast<int>(FrameTlvType::Cat), box), 1.0f};
        case DOG:
            return {get_distance_of_bbox(static_cast<int>(FrameTlvType::Dog), box), 1.0f};
        case HORSE:
            return {get_distance_of_bbox(static_cast<int>(FrameTlvType::Horse), box), 1.0f};
        default:
            return {get_distance_of_bbox(kGeneralCode, box), 1.0f};
    }
    float distance = GimbalController::Instance()->get_last_output().distance;
    float score = get_distance_score_of_target(distance);
    // A weak controller estimate (for example a score of 0.5) is replaced by the face trace's box
    // estimate, but only when a face trace is found for the box. Otherwise the weak value stays.
    if (score < kTargetScoreForFace) {
        const auto trace = singleton_TaskAutoFraming()->trace_manager->get_trace_by_target(kFaceType, box);
        if (trace) {
            distance = get_distance_of_bbox(static_cast<int>(FrameTlvType::Face), trace->latest_box());
            score = get_distance_score_of_bbox(distance);
        }
    }
    return {distance, score};
}

int FrameTlvOfTarget::serialize(uint8_t* out, int size) const {
    write_header(out, size, FrameTlvType::Target);
    // Bytes 2–6 are single bytes, the box fills 7–22, and the two floats fill 23–30, which gives
    // the 31-byte length.
    out[2] = static_cast<uint8_t>(number);
    out[3] = alive;
    out[4] = face;
    out[5] = static_cast<uint8_t>(selected_by_box);
    out[6] = static_cast<uint8_t>(kind);
    put_box(out + 7, box);
    const auto [distance, score] = distance_and_score();
    le::putF32(out + 23, distance);
    le::putF32(out + 27, score);
    return _size;
}

int FrameTlvOfDetectorRoi::serialize(uint8_t* out, int size) const {
    // The item type doubles as the estimate code; an unknown detector type is fatal here, before
    // anything is written.
    const uint8_t type = get_tlv_dettype(dettype);
    write_header(out, size, static_cast<FrameTlvType>(type));
    put_box(out + 2, roi.box);
    le::putF32(out + 18, roi.score);
    const float distance = get_distance_of_bbox(type, roi.box);
    le::putF32(out + 22, distance);
    le::putF32(out + 26, get_distance_score_of_bbox(distance));
    return _size;
}

int FrameTlvOfHTBox::serialize(uint8_t* out, int size) const {
    // Valid at byte 2 and the box at bytes 3–18 make 19 bytes.
    write_header(out, size, FrameTlvType::HandTrackingBox);
    out[2] = valid;
    put_box(out + 3, box);
    return _size;
}

uint8_t get_tlv_dettype(const uint64_t dtype) {
    const auto& smapTlvmap = tlv_map();
    CHECK(smapTlvmap.find(dtype) != smapTlvmap.end()) << "";
    return smapTlvmap.at(dtype);
}

std::optional<uint8_t> find_tlv_dettype(uint64_t dtype) {
    const auto& smapTlvmap = tlv_map();
    const auto it = smapTlvmap.find(dtype);
    if (it == smapTlvmap.end()) return std::nullopt;
    return it->second;
}
