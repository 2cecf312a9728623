/*
 * Implements the correction mailbox: a writer replaces the box and takes a new sequence number
 * under the mutex, then raises the atomic flag; the reader copies box and number together and
 * lowers the flag only for a matching number.
 */
#include "Tasks/TargetRoiUpdater.h"

TargetRoiUpdater* TargetRoiUpdater::Instance() {
    // Never destroyed: callbacks on pipeline threads may still write at exit.
    static TargetRoiUpdater* const instance = new TargetRoiUpdater();
    return instance;
}

void TargetRoiUpdater::set_roi(const BoundBox<float>& roi) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        roi_ = roi;
        ++seq_;
    }
    pending_.store(true);
}

bool TargetRoiUpdater::peek_roi(BoundBox<float>& roi, uint64_t& seq) {
    // A quick check that skips the lock when nothing is pending.
    if (!pending_.load()) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    roi = roi_;
    seq = seq_;
    return true;
}

void TargetRoiUpdater::consume(uint64_t seq) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (seq_ == seq) pending_.store(false);
}
