#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kelo_core/BoundBox.h"

// Process-wide one-box mailbox: the face and re-identification callbacks hand
// the tracker a corrected body box, and the tracker starts its next search
// from it. The box is guarded by the mutex; the pending flag is set after the
// box is stored, so a reader that sees the flag finds the newest box.
//
// The tracker reads a correction with `peek_roi` and clears it with `consume`
// only once the frame was really tracked: a frame skipped for a missing
// previous frame keeps the correction for the next one. Every `set_roi` takes
// a new sequence number, so consuming an old correction never clears a newer
// one that arrived in between.
class TargetRoiUpdater {
public:
    static TargetRoiUpdater* Instance();

    // Writers (face and re-identification callbacks, any thread).
    void set_roi(const BoundBox<float>& roi);

    // Reader (the tracker task only): true, the box and its sequence number
    // when a correction is pending; the correction stays pending.
    bool peek_roi(BoundBox<float>& roi, uint64_t& seq);

    // Clears the pending correction if it is still the one numbered `seq`.
    void consume(uint64_t seq);

    bool pending() const { return pending_.load(); }

private:
    TargetRoiUpdater() = default;

    std::atomic<bool> pending_{false};
    std::recursive_mutex mutex_;
    BoundBox<float> roi_{0.0f, 0.0f, 1.0f, 1.0f};
    uint64_t seq_ = 0;
};
