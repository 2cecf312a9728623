/*
 * Keeps, for each of the two detector types, a short history of frame-tagged detection results
 * behind one mutex. append adds an entry, get returns the newest, and get_before returns the
 * newest one older than a given frame id.
 */
#include "Networks/DetectorRoisHistory.h"

#include <glog/logging.h>

#include <algorithm>
#include <memory>

namespace {
// A list that holds more entries than this loses its oldest before the next append.
constexpr size_t kKeptBeforeAppend = 4;
}  // namespace

// Made on the first call and kept for the process, so the raw pointer stays valid.
DetectorRoisHistory* DetectorRoisHistory::Instance() {
    static const std::shared_ptr<DetectorRoisHistory> instance = std::make_shared<DetectorRoisHistory>();
    return instance.get();
}

// Called here only with mutex_ held; any type but the two known ones ends the process.
std::vector<Fid8MapCate2Rois>& DetectorRoisHistory::listOf(unsigned long long type) {
    if (type == kClassDetectorRois) return classResults_;
    if (type == kPartDetectorRois) return partResults_;
    LOG(FATAL) << "Unknown Type: " << type;
    return classResults_;
}

void DetectorRoisHistory::append(long long frameId, unsigned long long type, const DetectorResult& result) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Fid8MapCate2Rois>& list = listOf(type);
    // Dropping the oldest entry once there are more than four keeps each list at five entries at
    // most after an append.
    if (list.size() > kKeptBeforeAppend) list.erase(list.begin());
    list.push_back({frameId, result});
}

Fid8MapCate2Rois DetectorRoisHistory::get(unsigned long long type) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<Fid8MapCate2Rois>& list = listOf(type);
    // An empty list yields a default record rather than failing.
    return list.empty() ? Fid8MapCate2Rois{} : list.back();
}

Fid8MapCate2Rois DetectorRoisHistory::get_before(unsigned long long type, long long frameId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<Fid8MapCate2Rois>& list = listOf(type);
    // Searches from the newest entry back, so the match is the latest entry whose frame id is
    // strictly below frameId; an equal id does not match.
    const auto it = std::find_if(list.rbegin(), list.rend(),
                                 [frameId](const Fid8MapCate2Rois& e) { return e.frameId < frameId; });
    return it == list.rend() ? Fid8MapCate2Rois{} : *it;
}
