#pragma once

#include <mutex>
#include <vector>

#include "kelo_util/DetectorHandler.h"

// One stored detector result: the pipeline frame id it belongs to and its map.
struct Fid8MapCate2Rois {
    long long frameId = 0;
    DetectorResult result;
};

// The latest results of the class detector (resource id 8) and the part
// detector (16), appended by their tasks and read as copies by other
// threads. Any other id is a broken contract and ends the process. Each list
// keeps at most five entries; only the newest ones are read. Every operation
// holds the one mutex for its whole length, the copy of the map included.
class DetectorRoisHistory {
public:
    static constexpr unsigned long long kClassDetectorRois = 8;
    static constexpr unsigned long long kPartDetectorRois = 16;

    // The process-wide store, made on first use; callers keep no ownership.
    static DetectorRoisHistory* Instance();

    // Stores a copy of (frameId, result) as the newest entry of `type`'s list.
    void append(long long frameId, unsigned long long type, const DetectorResult& result);
    // A copy of the newest entry of `type`'s list; frame id 0 and an empty
    // map while the list is empty.
    Fid8MapCate2Rois get(unsigned long long type);
    // A copy of the newest entry of `type`'s list from a frame before
    // `frameId`; frame id 0 and an empty map when there is none. For a task
    // of another pipeline working on frame `frameId`: the detector may or
    // may not have finished that frame yet, while every earlier frame is
    // done before a lock-step camera sends the next one, so the answer does
    // not depend on which pipeline got ahead.
    Fid8MapCate2Rois get_before(unsigned long long type, long long frameId);

private:
    std::vector<Fid8MapCate2Rois>& listOf(unsigned long long type);

    std::mutex mutex_;
    std::vector<Fid8MapCate2Rois> classResults_;
    std::vector<Fid8MapCate2Rois> partResults_;
};
