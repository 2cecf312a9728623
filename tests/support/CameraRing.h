#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "kelo_core/IpcPath.h"
#include "kelo_util/FrameRing.h"

// A frame ring as the camera shares it, at <ipc_dir()>/frames.ring: three
// slots of a large image of `width` x `height` (stride `stride`, 0: the
// width) and a small one of 2 x 2, with frame 1 written into its slot and
// its large image painted `luma`. Removed with the object.
class CameraRing {
public:
    CameraRing(uint32_t width, uint32_t height, const AnnotationRecord& truth = {}, uint32_t stride = 0,
               uint8_t luma = 0x80) {
        info_.sequence = 1;
        info_.large = {width, height, stride ? stride : width};
        info_.small = {2, 2, 2};
        info_.annotations = truth;
        framering::RingHeader header;
        header.slotCount = framering::kMinSlots;
        header.slotSize = static_cast<uint32_t>(
            framering::slot_size_for(info_.large, info_.small, static_cast<uint32_t>(truth.objects.size())));
        header.fps = 30;
        std::string why;
        ring_ = framering::RingFile::create(path(), header, why);
        if (!ring_) throw std::runtime_error("camera ring: " + why);
        uint8_t* slot = ring_->slot(1);
        framering::write_slot_fields(slot, info_);
        std::string check;
        framering::parse_frame_slot(slot, header.slotSize, info_, check);
        info_.sequence = 1;
        uint8_t* image = slot + info_.largeOffset;
        for (size_t i = 0; i < info_.large.bytes(); ++i) image[i] = luma;
        framering::store_release(slot + framering::kOffSequence, 1);
        framering::store_release(ring_->data() + framering::kOffPublished, 1);
    }
    ~CameraRing() { std::remove(path().c_str()); }
    CameraRing(const CameraRing&) = delete;
    CameraRing& operator=(const CameraRing&) = delete;

    static std::string path() { return ipc_dir() + "/" + framering::kFileName; }

    // The physical address of frame 1's large image, and its size in bytes.
    uint64_t large_phy() const { return framering::large_image_phy(ring_->header(), 1, info_); }
    size_t large_bytes() const { return info_.large.bytes(); }
    // The physical address of frame 1's small image.
    uint64_t small_phy() const { return framering::slot_phy(ring_->header(), 1, info_.smallOffset); }
    const framering::RingFile& file() const { return *ring_; }
    uint8_t* large_image() const { return ring_->slot(1) + info_.largeOffset; }

private:
    framering::SlotInfo info_;
    std::unique_ptr<framering::RingFile> ring_;
};
