/*
 * Implements the target store. Ids come from a random draw, kept unique in a set under the ids
 * mutex. Recorders live in an ordered dictionary guarded by its own recursive lock. Each store
 * operation builds a body box, optionally clears, and creates the recorder while holding that
 * lock, so dict-locked readers see the replacement whole. Updates look a recorder up by id and
 * forward the property; reads copy the recorders and fetch each one for an updater into a snapshot
 * keyed by position.
 */
#include "UserInfo/TargetGroup.h"

#include <glog/logging.h>

TargetGroup::TargetGroup() = default;

// Built on the first call; C++ runs the lambda once even when first calls race, and every later
// call returns the same object.
TargetGroup::Ptr singleton_TargetGroup() {
    static const TargetGroup::Ptr group = [] {
        LOG(WARNING) << "singleton_TargetGroup";
        return std::make_shared<TargetGroup>();
    }();
    return group;
}

// The engine is seeded with 1, so ids follow the same sequence in each run. A draw already in use
// is redrawn until it is new, and the id stays reserved until clear() or erase().
uint32_t TargetGroup::new_id() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t id = distribution_(engine_);
    while (usedIds.count(id)) id = distribution_(engine_);
    usedIds.insert(id);
    return id;
}

void TargetGroup::create(const TargSubPropBodyRoi::Ptr& bodyRoi, const TargSubPropAlive::Ptr& alive,
                         const std::string& name) {
    // new_id takes the ids mutex while the caller holds the dict lock, which is the lock order the
    // class keeps.
    const auto recorder = std::make_shared<TargetPropRecorder>(new_id(), name);
    recorder->traceBodyRoi->store(bodyRoi);
    if (alive) recorder->traceAlive->store(alive);
    dict.put(recorder->id, recorder);
}

void TargetGroup::store_roi(const BoundBox<float>& roi, bool clear, SelectType selectType,
                            CstTracklerType cstType, const std::string& name) {
    auto body = std::make_shared<TargSubPropBodyRoi>(targetupdater::kCreation);
    body->roi = roi;
    body->selectType = selectType;
    body->cstType = cstType;
    // Holding the dict lock over both the clear and the create means no other dict-locked reader
    // sees the store empty between them.
    std::lock_guard<std::recursive_mutex> lock(dict.mutex());
    if (clear) this->clear();
    create(body, nullptr, name);
}

void TargetGroup::store_roi(const std::vector<BoundBox<float>>& rois, bool clear, SelectType selectType,
                            CstTracklerType cstType) {
    std::lock_guard<std::recursive_mutex> lock(dict.mutex());
    if (clear) this->clear();
    // The inner call retakes the recursive lock and passes false, so the targets just created are
    // not cleared again; an empty list with clear set only empties the store.
    for (const auto& roi : rois) store_roi(roi, false, selectType, cstType, "");
}

void TargetGroup::store_roi(const std::map<int, BoundBox<float>>& rois, bool clear, SelectType selectType,
                            CstTracklerType cstType) {
    std::vector<BoundBox<float>> boxes;
    // Only the boxes are kept, in key order; the map keys are not used as target ids.
    for (const auto& entry : rois) boxes.push_back(entry.second);
    store_roi(boxes, clear, selectType, cstType);
}

void TargetGroup::store_fake_target(const BoundBox<float>& roi) {
    auto body = std::make_shared<TargSubPropBodyRoi>(targetupdater::kCreation);
    body->roi = roi;
    body->real = false;
    std::lock_guard<std::recursive_mutex> lock(dict.mutex());
    clear();
    create(body, nullptr, "");
}

void TargetGroup::generate_non_alive_target(CstTracklerType cstType) {
    auto body = std::make_shared<TargSubPropBodyRoi>(targetupdater::kCreation);
    body->roi.reset(0.5f, 0.5f, 1.0f, 1.0f);
    body->cstType = cstType;
    auto alive = std::make_shared<TargSubPropAlive>(targetupdater::kCreation);
    alive->alive = false;
    std::lock_guard<std::recursive_mutex> lock(dict.mutex());
    clear();
    create(body, alive, "");
}

TargetPropRecorder::Ptr TargetGroup::find(uint32_t id) const {
    return dict.get(id);
}

bool TargetGroup::update_BodyRoi(const TargetProperty& prop) {
    std::lock_guard<std::recursive_mutex> lock(dict.mutex());
    const auto recorder = find(prop.id);
    return recorder && recorder->update_BodyRoi(prop);
}

bool TargetGroup::update_Alive(const TargetProperty& prop) {
    std::lock_guard<std::recursive_mutex> lock(dict.mutex());
    const auto recorder = find(prop.id);
    return recorder && recorder->update_Alive(prop);
}

bool TargetGroup::update_Reid(const TargetProperty& prop) {
    std::lock_guard<std::recursive_mutex> lock(dict.mutex());
    const auto recorder = find(prop.id);
    return recorder && recorder->update_Reid(prop);
}

bool TargetGroup::update_Face(const TargetProperty& prop) {
    std::lock_guard<std::recursive_mutex> lock(dict.mutex());
    const auto recorder = find(prop.id);
    return recorder && recorder->update_Face(prop);
}

void TargetGroup::update_BodyRoi(const TargetSnapshot& props) {
    // Each entry is applied on its own under its own lock; an entry whose update fails is skipped
    // without report.
    for (const auto& entry : props) update_BodyRoi(entry.second);
}
void TargetGroup::update_ALive(const TargetSnapshot& props) {
    for (const auto& entry : props) update_Alive(entry.second);
}
void TargetGroup::update_Reid(const TargetSnapshot& props) {
    for (const auto& entry : props) update_Reid(entry.second);
}
void TargetGroup::update_Face(const TargetSnapshot& props) {
    for (const auto& entry : props) update_Face(entry.second);
}

std::vector<TargetPropRecorder::Ptr> TargetGroup::recorders() const {
    std::vector<TargetPropRecorder::Ptr> list;
    dict.for_each([&](uint32_t, const TargetPropRecorder::Ptr& recorder) { list.push_back(recorder); });
    return list;
}

TargetSnapshot TargetGroup::fetch_property(uint64_t updater, bool block) const {
    std::vector<TargetPropRecorder::Ptr> list;
    if (block) {
        // Targets deleted between the wake-up and the copy make it wait again.
        do {
            dict.wait([](unsigned int n) { return n != 0; });
            list = recorders();
        } while (list.empty());
    } else {
        list = recorders();
    }
    TargetSnapshot snapshot;
    // Keys are positions 0, 1, ... in the order for_each yields the recorders, not target ids;
    // each recorder's fetch is told the updater.
    for (size_t i = 0; i < list.size(); ++i) snapshot.emplace(static_cast<int>(i), list[i]->fetch(updater));
    return snapshot;
}

std::map<int, BoundBox<float>> TargetGroup::fetch_roi() const {
    std::map<int, BoundBox<float>> rois;
    // Never blocks; an empty store gives an empty map.
    for (const auto& [key, prop] : fetch_property(targetupdater::kReader, false))
        rois[key] = prop.bodyRoi->roi;
    return rois;
}

void TargetGroup::clear() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The ids mutex is released before dict.clear(), so this call never holds both locks in
        // the ids-then-dict order.
        usedIds.clear();
    }
    dict.clear();
}

void TargetGroup::erase(uint32_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        usedIds.erase(id);
    }
    dict.erase(id);
}

void TargetGroup::wait_targetnum(uint32_t n) const {
    dict.wait([n](unsigned int count) { return count == n; });
}

void TargetGroup::wait_targetnum(const std::function<bool(unsigned int)>& pred) const {
    dict.wait(pred);
}

uint32_t TargetGroup::target_num() const {
    const auto [sz1, sz2] = dict.sizes();
    // If the two sizes differ, glog's CHECK stops the process.
    CHECK(sz1 == sz2);
    return static_cast<uint32_t>(sz1);
}

std::vector<BoundBox<float>> select_roi(const TargetSnapshot& snapshot) {
    std::vector<BoundBox<float>> rois;
    for (const auto& entry : snapshot) rois.push_back(entry.second.bodyRoi->roi);
    return rois;
}

void update_roi(const TargetSnapshot& snapshot, const std::vector<BoundBox<float>>& roiVec) {
    const size_t size = snapshot.size();
    // For keys 0 and 1 and boxes {a, b}, entry 0 receives a and entry 1 receives b; a count
    // mismatch is fatal.
    CHECK(size == roiVec.size());
    size_t i = 0;
    for (const auto& entry : snapshot) entry.second.bodyRoi->roi = roiVec[i++];
}
