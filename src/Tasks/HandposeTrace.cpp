/*
 * Implements the per-hand gesture trace: each frame a snapshot is stored in a bounded window, the
 * dynamic and static votes are recounted over the newest snapshots, and run_once advances a
 * detect, act and exit state machine for each kind. Tunables, capacity and the allowed type sets
 * come from the owner through a weak handle, so most steps do nothing once the owner is gone. Each
 * action is taken only while the shared `acted` flag is false and then sets it, with the dynamic
 * path checked before the static one.
 */
#include "Tasks/HandposeTrace.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "TaskFunc/TargetTraceManager.h"
#include "Tasks/HandposeTraceParam.h"

namespace {

// A hand counts as inside an area when more of it than this lies there.
constexpr float kAllowedCoverage = 0.7f;

// The winning type of the newest `window` snapshots among `allowed()` types
// (asked afresh for every snapshot looked at): most votes, the smaller type
// on a tie; (0, 0) without votes.
template <typename Allowed>
std::pair<int32_t, int32_t> vote(const std::vector<HandposeTrace::Snapshot>& snapshots, int32_t window,
                                 const Allowed& allowed) {
    // A window of 0 or less counts nothing; otherwise no more snapshots than are held are read,
    // e.g. window 10 over 4 snapshots reads the 4 newest.
    if (window <= 0) return {0, 0};
    const size_t n = std::min(static_cast<size_t>(window), snapshots.size());
    std::map<int32_t, int32_t> votes;  // ordered: the smaller type comes first
    for (size_t i = 0; i < n; ++i) {
        const int32_t type = snapshots[snapshots.size() - 1 - i].handpose_type;
        // Types outside the allowed set get no vote, so an unclassified 0 counts only if it is
        // allowed.
        if (allowed().count(type) != 0) ++votes[type];
    }
    std::pair<int32_t, int32_t> best{0, 0};
    for (const auto& [type, count] : votes) {
        // Strict greater-than keeps the first, thus smallest, type among equal counts: votes {2:3,
        // 5:3} yield (2, 3).
        if (count > best.second) best = {type, count};
    }
    return best;
}

}  // namespace

bool HandposeTraceOwner::is_this_hand_allowed(const BoundBox<float>& hand,
                                              const std::vector<BoundBox<float>>& areas) {
    for (const auto& area : areas) {
        // One area above the threshold is enough; an empty area list rejects every hand.
        if (hand.compute_coverage_onself(area) > kAllowedCoverage) return true;
    }
    return false;
}

HandposeTrace::HandposeTrace(uint32_t trace_id, const Snapshot& first,
                             const std::shared_ptr<TargetTrace>& hand,
                             const std::shared_ptr<const HandposeTraceOwner>& owner)
    : manager(owner), id(trace_id), snapshots{first}, hand_trace(hand) {}

void HandposeTrace::store(const Snapshot& snap) {
    snapshots.push_back(snap);
    const auto owner = manager.lock();
    // Without an owner the capacity falls back to 1, so only the newest snapshot survives; only
    // one snapshot is dropped per call, so a lowered capacity shrinks the window by one per frame.
    const size_t capacity = static_cast<size_t>(owner ? owner->capacity() : 1);
    if (snapshots.size() > capacity) snapshots.erase(snapshots.begin());
}

void HandposeTrace::statistics() {
    const auto owner = manager.lock();
    // Without an owner the votes stay as they were.
    if (!owner) return;
    const auto p = owner->params();
    std::tie(dy_type, dy_count) =
        vote(snapshots, p->Dy_AnalyzeSamples, [&] { return owner->get_allowed_types(true); });
    std::tie(st_type, st_count) =
        vote(snapshots, p->St_AnalyzeSamples, [&] { return owner->get_allowed_types(false); });
}

void HandposeTrace::update_snap(const Snapshot& snap) {
    store(snap);
    statistics();
}

bool HandposeTrace::need_remove(const std::vector<std::shared_ptr<TargetTrace>>& hands) {
    for (const auto& hand : hands) {
        // Null entries are skipped; a match refreshes the held hand trace so later frames use the
        // current TargetTrace object.
        if (hand && hand->id == id) {
            hand_trace = hand;
            return false;
        }
    }
    return true;
}

HandposeTrace::Snapshot HandposeTrace::get_snapshot() const {
    return snapshots.empty() ? Snapshot() : snapshots.back();
}

void HandposeTrace::create_self_st_snapshot() {
    const Snapshot newest = get_snapshot();
    // The static snapshot takes the voted static type, not the newest frame's raw type, with the
    // newest boxes.
    st_snapshot = std::make_shared<Snapshot>(Snapshot{st_type, newest.hand_box, newest.face_box});
}

void HandposeTrace::update_joint_trace(const std::weak_ptr<HandposeTrace>& other) {
    remove_joint_trace();
    const auto peer = other.lock();
    // Any earlier partner is dropped first, and a new one is taken only when both traces voted the
    // same nonzero dynamic type, so a mismatch leaves none.
    if (peer && peer->dy_type == dy_type && dy_type != 0) partner = peer;
}

void HandposeTrace::remove_joint_trace() {
    partner.reset();
}

void HandposeTrace::activate_joint_trace() {
    // Marking the partner as having acted keeps its already-detected static gesture from firing
    // afterwards.
    if (const auto peer = partner.lock()) peer->dy_acted = true;
}

void HandposeTrace::create_joint_dy_snapshot() {
    const auto peer = partner.lock();
    // Without a live partner the joint marker is cleared.
    if (!peer) {
        joint_snapshot.reset();
        return;
    }
    auto joint = std::make_shared<SnapshotState_Joint>();
    joint->self = get_snapshot();
    // Both sides carry the voted dynamic types instead of the raw frame types.
    joint->self.handpose_type = dy_type;
    joint->partner = peer->get_snapshot();
    joint->partner.handpose_type = peer->dy_type;
    joint_snapshot = joint;
}

int HandposeTrace::run_once(bool& acted, const std::vector<BoundBox<float>>& st_areas) {
    const auto owner = manager.lock();
    if (!owner) return 0;
    const auto p = owner->params();
    int r = 0;
    // Flags are set only when dynamic_action reports that it carried out an action.
    const auto act_dynamic = [&] {
        if (!dynamic_action()) return;
        dy_acted = true;
        acted = true;
        activate_joint_trace();
        r = 1;
    };

    // Dynamic gesture.
    if (!dy_detected) {
        // E.g. with Dy_MinSamplesForDetected 5, a nonzero dy_type needs 5 votes in the window; the
        // gesture becomes detected even when another trace already acted this frame, and then acts
        // on a later frame through the held branch.
        if (dy_type != 0 && dy_count >= p->Dy_MinSamplesForDetected) {
            dy_detected = true;
            if (!acted) {
                create_joint_dy_snapshot();
                act_dynamic();
            }
        }
    } else if (dy_count <= p->Dy_MinSamplesForExited) {
        // Leaving at Dy_MinSamplesForExited votes or fewer resets the whole trace, snapshots and
        // static gesture included.
        reset();
        r = 0;
    } else if (!acted) {
        // A held dynamic gesture acts again each frame only while its partner lives; a lost
        // partner drops the marker and nothing is done.
        if (partner.lock()) {
            if (!joint_snapshot) create_joint_dy_snapshot();
            if (joint_snapshot) act_dynamic();
        } else {
            joint_snapshot.reset();
            r = 0;
        }
    }

    // Static gesture.
    if (!st_detected) {
        // A static gesture needs a nonzero type, enough votes and a hand inside one allowed area;
        // otherwise only the dynamic result is returned.
        if (st_type == 0 || st_count < p->St_MinSamplesForDetected ||
            !HandposeTraceOwner::is_this_hand_allowed(get_snapshot().hand_box, st_areas))
            return r;
        st_detected = true;
        // If another action already ran this frame, the gesture stays detected without a static
        // snapshot being made.
        if (acted) return r;
        create_self_st_snapshot();
    } else {
        // Leaving the static gesture also resets the whole trace, dynamic state included.
        if (st_count <= p->St_MinSamplesForExited) {
            reset();
            return r;
        }
        // A detected static gesture retries each frame until it has acted once, or until this
        // trace's dynamic gesture has acted.
        if (acted || st_acted || dy_acted) return r;
    }
    if (static_action()) {
        st_acted = true;
        acted = true;
        return 2;
    }
    return r;
}

void HandposeTrace::reset_st() {
    st_snapshot.reset();
    st_type = st_count = 0;
    st_detected = st_acted = false;
}

void HandposeTrace::reset_dy() {
    joint_snapshot.reset();
    dy_type = dy_count = 0;
    dy_detected = dy_acted = false;
    // Dropping the dynamic state also ends the pairing.
    partner.reset();
}

void HandposeTrace::reset() {
    snapshots.clear();
    reset_dy();
    reset_st();
}

// Reports the newest snapshot's raw type next to both voted types; of the two detection flags only
// dy_detected is reported.
HandposeTrace::FrameStatus HandposeTrace::get_frame_stauts() const {
    const Snapshot newest = get_snapshot();
    FrameStatus s;
    s.box = newest.hand_box;
    s.id = id;
    s.current_type = newest.handpose_type;
    s.dy_type = dy_type;
    s.dy_count = dy_count;
    s.st_type = st_type;
    s.st_count = st_count;
    s.dy_detected = dy_detected;
    return s;
}
