#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "UserInfo/TargetProperty.h"
#include "kelo_core/OrderedDictGuard.h"

// The process-wide store of the targets: hands out ids, creates targets from
// boxes, keeps one recorder per target in insertion order and gives readers
// snapshots keyed by position (0 for the oldest target).
//
// Locks: the ids mutex, and the recursive `dict` lock. An operation that
// needs both takes the `dict` lock first; clear() and erase() take the ids
// mutex alone, release it, then take the `dict` lock.
class TargetGroup {
public:
    using Ptr = std::shared_ptr<TargetGroup>;
    static constexpr uint32_t kCapacity = 100;

    TargetGroup();

    void store_roi(const BoundBox<float>& roi, bool clear, SelectType selectType, CstTracklerType cstType,
                   const std::string& name);
    void store_roi(const std::vector<BoundBox<float>>& rois, bool clear, SelectType selectType,
                   CstTracklerType cstType);
    void store_roi(const std::map<int, BoundBox<float>>& rois, bool clear, SelectType selectType,
                   CstTracklerType cstType);
    // Replaces all targets by one whose box the tracker leaves alone.
    void store_fake_target(const BoundBox<float>& roi);
    // Replaces all targets by one that is not alive, over the lower right
    // quarter of the frame.
    void generate_non_alive_target(CstTracklerType cstType);

    // False when the id is not in the store or the trace refused the offer.
    bool update_BodyRoi(const TargetProperty& prop);
    bool update_Alive(const TargetProperty& prop);
    bool update_Reid(const TargetProperty& prop);
    bool update_Face(const TargetProperty& prop);
    void update_BodyRoi(const TargetSnapshot& props);
    void update_ALive(const TargetSnapshot& props);
    void update_Reid(const TargetSnapshot& props);
    void update_Face(const TargetSnapshot& props);

    // Every target fetched for `updater`; with `block`, waits (without
    // time-out) until there is at least one.
    TargetSnapshot fetch_property(uint64_t updater, bool block) const;
    std::map<int, BoundBox<float>> fetch_roi() const;

    void clear();
    void erase(uint32_t id);

    void wait_targetnum(uint32_t n) const;
    void wait_targetnum(const std::function<bool(unsigned int)>& pred) const;

    // The number of targets, with the store's invariant checked.
    uint32_t target_num() const;

private:
    uint32_t new_id();
    // Makes a target with the given body box (and liveness, when set) and
    // puts it; the caller holds the `dict` lock.
    void create(const TargSubPropBodyRoi::Ptr& bodyRoi, const TargSubPropAlive::Ptr& alive,
                const std::string& name);
    std::vector<TargetPropRecorder::Ptr> recorders() const;
    TargetPropRecorder::Ptr find(uint32_t id) const;

    std::mutex mutex_;
    std::unordered_set<uint32_t> usedIds;
    std::default_random_engine engine_{1};
    std::uniform_int_distribution<uint32_t> distribution_{0, 4294967295u};
    OrderedDictGuard<uint32_t, TargetPropRecorder::Ptr> dict{kCapacity};
};

TargetGroup::Ptr singleton_TargetGroup();

// The body boxes of a snapshot, in key order.
std::vector<BoundBox<float>> select_roi(const TargetSnapshot& snapshot);
// Writes box i into the body box of the i-th entry (the snapshot's own
// objects; storing them is a separate update). The counts must match.
void update_roi(const TargetSnapshot& snapshot, const std::vector<BoundBox<float>>& roiVec);
