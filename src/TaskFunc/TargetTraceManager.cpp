/*
 * Keeps per-type tracks of detected boxes across frames and publishes them to other threads.
 * TargetTraceManager matches each new detection set to existing TargetTrace objects by box
 * distance, starts traces for unmatched boxes and drops stale ones. Each TargetTrace stores its
 * recent boxes and derives scale, motion and stability statistics as boxes are appended. The
 * type-to-traces map sits behind traces_mutex and is replaced whole after each update, while
 * update_mutex serialises updates and clears. update_frame also records a sorted snapshot of valid
 * traces, which readers fetch by frame id.
 */
#include "TaskFunc/TargetTraceManager.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "TaskFunc/AutoFraming.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/ParamStore.h"

// ---- tunables ----------------------------------------------------------------------

std::shared_ptr<TargetTraceArgs> make_TargetTraceArgs(const ParamStore& store, const char* prefix) {
    // Every key is prefix plus field name. A missing key reads as 0, and integer fields are
    // truncated, so 2.9 frames becomes 2.
    const std::string p(prefix);
    auto num = [&](const char* key) { return store.fetch_single(p + key, 0.0); };
    auto i32 = [&](const char* key) { return static_cast<int32_t>(num(key)); };
    auto f32 = [&](const char* key) { return static_cast<float>(num(key)); };
    auto a = std::make_shared<TargetTraceArgs>();
    a->Fps = i32("Fps");
    a->MinFrames_Required = i32("MinFrames_Required");
    a->Scale_Stat_Frames = i32("Scale_Stat_Frames");
    a->Motion_Check_Frames = i32("Motion_Check_Frames");
    a->CenterRegion_Stat_Frames = i32("CenterRegion_Stat_Frames");
    a->Target_TraceCapacity = i32("Target_TraceCapacity");
    a->Target_MatchTraceBackFrames = i32("Target_MatchTraceBackFrames");
    a->Target_ToValidFrames = i32("Target_ToValidFrames");
    a->Target_RecycleFrames = i32("Target_RecycleFrames");
    a->Target_BoxMatchL1DistanceThreshold = f32("Target_BoxMatchL1DistanceThreshold");
    a->Target_Motion_Factor_Min = f32("Target_Motion_Factor_Min");
    a->Target_Stable_Factor_Max = f32("Target_Stable_Factor_Max");
    a->Target_ScaleMotion_Var_Min = f32("Target_ScaleMotion_Var_Min");
    a->Target_ScaleStable_Var_Max = f32("Target_ScaleStable_Var_Max");
    a->View_Stable_To_Move_Wait_Secs = f32("View_Stable_To_Move_Wait_Secs");
    a->Target_MinTargetRoi = f32("Target_MinTargetRoi");
    return a;
}

std::shared_ptr<TargetTraceArgs> singleton_TargetTraceArgs(bool landscape) {
    // Target traces read the TraceUpdate_ keys of each orientation; both records are built on the
    // first call.
    static const std::shared_ptr<TargetTraceArgs> land =
        make_TargetTraceArgs(*singleton_ParamStore(true), "TraceUpdate_");
    static const std::shared_ptr<TargetTraceArgs> port =
        make_TargetTraceArgs(*singleton_ParamStore(false), "TraceUpdate_");
    return landscape ? land : port;
}

std::shared_ptr<TargetTraceArgs> singleton_TargetTraceArgs() {
    const auto reader = singleton_FrameReader();
    // With no frame reader the landscape record is used.
    return singleton_TargetTraceArgs(reader ? reader->is_landscape() : true);
}

std::shared_ptr<TargetTraceArgs> singleton_HandTraceArgs() {
    // Hand traces always read the landscape store, whatever the orientation.
    static const std::shared_ptr<TargetTraceArgs> hand =
        make_TargetTraceArgs(*singleton_ParamStore(true), "HandTraceUpdate_");
    return hand;
}

// ---- TargetTrace -------------------------------------------------------------------

namespace {

// Frames of trace snapshots kept: the readers ask for the one before their
// frame, which in real time may lag the updates by a frame or two.
constexpr size_t kKeptSnapshots = 5;

float area_of(const BoundBox<float>& b) {
    return (b.x1 - b.x0) * (b.y1 - b.y0);
}

// The rule of both lookups by target: among the candidates whose box lies
// mostly (> 0.7) inside `target`, the largest (the first such on a tie);
// null when none does. `boxOf` gives a candidate's box.
template <class Range, class BoxOf>
const typename Range::value_type* largest_covering(const Range& candidates, const BoundBox<float>& target,
                                                   BoxOf boxOf) {
    // best points into candidates, so the range must outlive the returned pointer.
    const typename Range::value_type* best = nullptr;
    float best_area = 0;
    for (const auto& c : candidates) {
        const BoundBox<float> b = boxOf(c);
        // The negated test also skips a NaN coverage.
        if (!(b.compute_coverage_onself(target) > 0.7f)) continue;
        const float a = area_of(b);
        if (!best || a > best_area) {
            best = &c;
            best_area = a;
        }
    }
    return best;
}

// The index of the first of the latest n frames of a list of `size`.
size_t first_of_latest(size_t size, int n) {
    // n <= 0 selects no frames, since returning size makes loops that start there empty. Otherwise
    // size 10 with n 3 gives 7 (frames 7..9), and size 2 with n 3 gives 0.
    if (n <= 0) return size;
    return size > static_cast<size_t>(n) ? size - static_cast<size_t>(n) : 0;
}

}  // namespace

TargetTrace::TargetTrace(uint64_t type_, uint32_t id_, uint64_t frame_id,
                         const std::weak_ptr<ImageBase>& image, const BoundBox<float>& box,
                         const std::shared_ptr<TargetTraceArgs>& args_, int64_t time_us)
    : type(type_), id(id_), args(args_ ? args_ : singleton_TargetTraceArgs()) {
    // A trace always holds at least one box: it starts with this one and trimming in append keeps
    // one, so the back() reads below always find a frame.
    frames.push_back({frame_id, image, box, time_us});
    stable_clock.reset(time_us);
    // With Target_ToValidFrames 0 or 1 the trace is valid from its first box; otherwise append
    // makes it valid.
    valid.store(args->Target_ToValidFrames < 2);
    // Seeds the scale mean with the first area, which the motion factor divides by until the
    // statistics are first computed.
    scale_mean = area_of(box);
}

void TargetTrace::append(uint64_t frame_id, const std::weak_ptr<ImageBase>& image, const BoundBox<float>& box,
                         int64_t time_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frame ids here are the manager's update counts, so a gap means the trace went unmatched in
    // some update, and the run restarts.
    if (frame_id != frames.back().frame_id + 1) {
        consecutive = 0;
    } else {
        ++consecutive;
        // Validity only ever turns on here. After a gap resets the run to 0, the
        // Target_ToValidFrames-th consecutive append makes the trace valid.
        if (consecutive >= args->Target_ToValidFrames) valid.store(true);
    }
    frames.push_back({frame_id, image, box, time_us});
    // Drops the oldest box beyond capacity; a capacity of 0 or less still keeps one box.
    if (frames.size() > static_cast<size_t>(std::max(args->Target_TraceCapacity, 1)))
        frames.erase(frames.begin());
    // Until more than MinFrames_Required boxes exist, the statistics and the moving flag stay as
    // they are.
    if (static_cast<int64_t>(frames.size()) <= args->MinFrames_Required) return;

    // Scale is computed first because the motion factor divides by the fresh scale_mean.
    std::tie(scale_mean, scale_cv) = scale_mean8var_locked();
    std::tie(motion_offset, motion_factor) = motion_offset8factor_locked();
    // Hysteresis: below both stable limits the trace becomes still without touching the clock, and
    // above either motion limit it becomes moving and restarts the clock. Between the bands a
    // moving trace keeps restarting the clock, so stable time counts from the last moving step.
    const float f = motion_factor, v = scale_cv;
    if (f < args->Target_Stable_Factor_Max && v < args->Target_ScaleStable_Var_Max) {
        moving = false;
    } else if (f > args->Target_Motion_Factor_Min || v > args->Target_ScaleMotion_Var_Min) {
        moving = true;
        stable_clock.reset(time_us);
    } else if (moving) {
        stable_clock.reset(time_us);
    }
}

// Smallest f over the latest n boxes; with n <= 0 no box is scanned and the result is the float
// maximum.
float TargetTrace::meric(const std::function<float(const BoundBox<float>&)>& f, int n) const {
    float best = std::numeric_limits<float>::max();
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = first_of_latest(frames.size(), n); i < frames.size(); ++i)
        best = std::min(best, f(frames[i].box));
    return best;
}

// Largest area over every kept box, not only over a statistics window.
float TargetTrace::get_max_scale() const {
    std::lock_guard<std::mutex> lock(mutex_);
    float best = 0;
    for (const auto& fr : frames) best = std::max(best, area_of(fr.box));
    return best;
}

std::pair<float, float> TargetTrace::scale_mean8var() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scale_mean8var_locked();
}

// Callers hold mutex_. Returns the mean area and the coefficient of variation (standard deviation
// over mean) over the latest Scale_Stat_Frames boxes: areas 0.04 and 0.06 give mean 0.05 and 0.2.
std::pair<float, float> TargetTrace::scale_mean8var_locked() const {
    if (args->Scale_Stat_Frames <= 0) return {0.0f, 0.0f};
    float sum = 0, sum2 = 0;
    size_t k = 0;
    for (size_t i = first_of_latest(frames.size(), args->Scale_Stat_Frames); i < frames.size(); ++i, ++k) {
        const float a = area_of(frames[i].box);
        sum += a;
        sum2 += a * a;
    }
    const float m = sum / static_cast<float>(k);
    const float var = sum2 / static_cast<float>(k) - m * m;
    // Rounding can leave a tiny negative variance for equal areas.
    return {m, std::sqrt(std::max(var, 0.0f)) / m};
}

std::pair<float, float> TargetTrace::motion_offset8factor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return motion_offset8factor_locked();
}

// Callers hold mutex_. Finds the largest distance between any two box centres in the window,
// divided by the square root of scale_mean, the side of a square of mean area. Offset 0.05 with
// mean area 0.01 gives factor 0.5. The pair loop is quadratic in Motion_Check_Frames.
std::pair<float, float> TargetTrace::motion_offset8factor_locked() const {
    double offset = 0;
    const size_t first = first_of_latest(frames.size(), args->Motion_Check_Frames);
    for (size_t i = first; i < frames.size(); ++i) {
        for (size_t j = i + 1; j < frames.size(); ++j) {
            const double dx = static_cast<double>(frames[i].box.cx()) - frames[j].box.cx();
            const double dy = static_cast<double>(frames[i].box.cy()) - frames[j].box.cy();
            offset = std::max(offset, std::sqrt(dx * dx + dy * dy));
        }
    }
    const float off = static_cast<float>(offset);
    return {off, off / std::sqrt(scale_mean)};
}

// Returns the range of box centres as {minx, maxx, miny, maxy}; the first box overwrites the start
// values. A window of 0 or less returns all zeros.
std::vector<float> TargetTrace::center_trace_area() const {
    if (args->CenterRegion_Stat_Frames <= 0) return {0.0f, 0.0f, 0.0f, 0.0f};
    float minx = 1.0f, maxx = 0.0f, miny = 1.0f, maxy = 0.0f;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = first_of_latest(frames.size(), args->CenterRegion_Stat_Frames); i < frames.size(); ++i) {
        const float cx = frames[i].box.cx(), cy = frames[i].box.cy();
        minx = std::min(minx, cx);
        maxx = std::max(maxx, cx);
        miny = std::min(miny, cy);
        maxy = std::max(maxy, cy);
    }
    return {minx, maxx, miny, maxy};
}

// Seconds from the last clock reset, measured against the newest box's timestamp; 0 until the
// statistics start running.
float TargetTrace::stable_time() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<int64_t>(frames.size()) <= args->MinFrames_Required) return 0.0f;
    return static_cast<float>(stable_clock.elapsed_s(frames.back().time_us));
}

size_t TargetTrace::frame_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames.size();
}

BoundBox<float> TargetTrace::latest_box() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames.back().box;
}

uint64_t TargetTrace::latest_frame_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames.back().frame_id;
}

// A copy taken under the lock, so the caller can read it while appends continue.
std::vector<TraceFrameData> TargetTrace::frames_copy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames;
}

int32_t TargetTrace::get_consecutive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return consecutive;
}

bool TargetTrace::is_moving() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return moving;
}

// ---- TargetTraceManager ------------------------------------------------------------

namespace {

float box_distance(const BoundBox<float>& d, const BoundBox<float>& b) {
    return std::fabs(d.x0 - b.x0) + std::fabs(d.y0 - b.y0) + std::fabs(d.x1 - b.x1) + std::fabs(d.y1 - b.y1) +
           std::fabs(d.cx() - b.cx()) + std::fabs(d.cy() - b.cy());
}

}  // namespace

// A null args falls back to the current orientation's target tunables.
TargetTraceManager::TargetTraceManager(const std::shared_ptr<TargetTraceArgs>& args_)
    : args(args_ ? args_ : singleton_TargetTraceArgs()) {}

TargetTraceManager::TraceMap TargetTraceManager::copy() const {
    // Readers get a copy taken under the lock; the trace objects it points to are shared with the
    // live map.
    std::lock_guard<std::recursive_mutex> lock(traces_mutex);
    return traces;
}

void TargetTraceManager::store(TraceMap map) {
    std::lock_guard<std::recursive_mutex> lock(traces_mutex);
    traces = std::move(map);
}

void TargetTraceManager::update(const std::shared_ptr<ImageBase>& image, const DetectorResult& detections,
                                const std::shared_ptr<TargetTraceArgs>& args_, int64_t frame_us) {
    // update_mutex keeps whole updates from interleaving, since each builds on the map stored by
    // the one before.
    std::lock_guard<std::mutex> serial(update_mutex);
    update_locked(image, detections, args_, frame_us);
}

void TargetTraceManager::update_frame(int64_t frame_id, int64_t frame_us,
                                      const std::shared_ptr<ImageBase>& image,
                                      const DetectorResult& detections,
                                      const std::shared_ptr<TargetTraceArgs>& args_) {
    std::lock_guard<std::mutex> serial(update_mutex);
    update_locked(image, detections, args_, frame_us);
    // The snapshot is taken after the update is stored and still under update_mutex, so snapshots
    // follow update order.
    keep_snapshot(frame_id, copy());
}

void TargetTraceManager::update_locked(const std::shared_ptr<ImageBase>& image,
                                       const DetectorResult& detections,
                                       const std::shared_ptr<TargetTraceArgs>& args_, int64_t frame_us) {
    // Per-call tunables override the manager's for this update only.
    const auto a = args_ ? args_ : args;
    // The count becomes the frame id of every box appended in this update and the clock for
    // recycling.
    update_count.fetch_add(1);
    // Works on a copy, so readers keep seeing the previous map until store.
    TraceMap work = copy();
    for (const auto& entry : detections) {
        bool counted;
        {
            std::lock_guard<std::recursive_mutex> lock(ids_mutex);
            counted = next_ids.count(entry.first) != 0;
        }
        // Types with an id counter get a list even when it is empty, so matching and recycling run
        // on that list.
        if (counted) {
            work.try_emplace(entry.first);
            continue;
        }
        // A decoder configured with a type that has no id counter: its
        // subjects cannot get ids, so they are left out rather than stopping
        // the worker.
        const bool any =
            std::any_of(entry.second.begin(), entry.second.end(),
                        [&](const ScoredBBox<float>& d) { return d.box.area() > a->Target_MinTargetRoi; });
        // warned_types makes the warning appear once per type.
        if (any && warned_types.insert(entry.first).second) {
            LOG(WARNING) << "TargetTraceManager: detections of type " << entry.first
                         << " have no id counter; left out";
        }
    }
    std::vector<ScoredBBox<float>> kept;
    // Every list in the map is updated, including types absent from this detection set; those get
    // no boxes and only age.
    for (auto& entry : work) {
        kept.clear();
        const auto it = detections.find(entry.first);
        if (it != detections.end()) {
            for (const auto& d : it->second) {
                // Boxes whose area is not above Target_MinTargetRoi never match or start traces.
                if (area_of(d.box) > a->Target_MinTargetRoi) kept.push_back(d);
            }
        }
        update(entry.second, entry.first, image, kept, a, frame_us);
    }
    store(std::move(work));
}

void TargetTraceManager::update(TraceList& list, uint64_t type, const std::shared_ptr<ImageBase>& image,
                                const std::vector<ScoredBBox<float>>& detections,
                                const std::shared_ptr<TargetTraceArgs>& args_, int64_t frame_us) {
    const auto a = args_ ? args_ : args;
    const uint64_t now = update_count.load();
    struct Candidate {
        size_t det;
        uint32_t id;
        float d;
    };
    // Every detection–trace pair is scored by its best distance to the trace's recent boxes; pairs
    // are then taken greedily from the nearest.
    std::vector<Candidate> cands;
    cands.reserve(detections.size() * list.size());
    for (size_t i = 0; i < detections.size(); ++i) {
        const BoundBox<float>& db = detections[i].box;
        for (const auto& t : list) {
            const float d = t.second->meric([&](const BoundBox<float>& b) { return box_distance(db, b); },
                                            a->Target_MatchTraceBackFrames);
            cands.push_back({i, t.first, d});
        }
    }
    // std::sort is not stable, so the order of equal distances is unspecified.
    std::sort(cands.begin(), cands.end(), [](const Candidate& l, const Candidate& r) { return l.d < r.d; });

    std::vector<bool> det_used(detections.size(), false);
    std::unordered_set<uint32_t> trace_used;
    for (const auto& c : cands) {
        // The list is sorted ascending, so the first pair over the threshold ends the matching.
        if (c.d > a->Target_BoxMatchL1DistanceThreshold) break;
        // Each detection and each trace joins at most one pair.
        if (det_used[c.det] || trace_used.count(c.id)) continue;
        list[c.id]->append(now, image, detections[c.det].box, frame_us);
        det_used[c.det] = true;
        trace_used.insert(c.id);
    }
    // Unmatched detections start traces under a new id; id 0 means the type has no counter.
    for (size_t i = 0; i < detections.size(); ++i) {
        if (det_used[i]) continue;
        const uint32_t id = get_new_target_id(type);
        if (id == 0) continue;
        list[id] = std::make_shared<TargetTrace>(type, id, now, image, detections[i].box, a, frame_us);
    }
    // A trace is dropped once Target_RecycleFrames updates have passed since its last box: with 10
    // and a last box at update 50, it goes at update 60. The trace's own args decide, and they may
    // differ from this call's.
    for (auto it = list.begin(); it != list.end();) {
        const auto& t = it->second;
        const uint64_t last = t->latest_frame_id();
        const uint64_t recycle = static_cast<uint64_t>(static_cast<int64_t>(t->args->Target_RecycleFrames));
        if (now >= last + recycle) {
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

// Ids are pre-incremented: a counter at 5 hands out 6 and then holds 6.
uint32_t TargetTraceManager::get_new_target_id(uint64_t type) {
    std::lock_guard<std::recursive_mutex> lock(ids_mutex);
    const auto it = next_ids.find(type);
    if (it == next_ids.end()) return 0;
    return ++it->second;
}

std::vector<std::shared_ptr<TargetTrace>> TargetTraceManager::get_traces(uint64_t type,
                                                                         bool only_valid) const {
    std::vector<std::shared_ptr<TargetTrace>> out;
    const TraceMap map = copy();
    const auto it = map.find(type);
    if (it == map.end()) return out;
    for (const auto& t : it->second) {
        if (!only_valid || t.second->valid.load()) out.push_back(t.second);
    }
    return out;
}

std::unordered_map<uint64_t, std::vector<std::shared_ptr<TargetTrace>>> TargetTraceManager::get_traces(
    bool only_valid) const {
    std::unordered_map<uint64_t, std::vector<std::shared_ptr<TargetTrace>>> out;
    for (const auto& entry : copy()) {
        auto& list = out[entry.first];
        for (const auto& t : entry.second) {
            if (!only_valid || t.second->valid.load()) list.push_back(t.second);
        }
    }
    return out;
}

std::shared_ptr<TargetTrace> TargetTraceManager::get_trace_by_target(uint64_t type,
                                                                     const BoundBox<float>& box) const {
    // Only valid traces compete, each by its newest box.
    const auto traces = get_traces(type, true);
    const auto best = largest_covering(traces, box, [](const auto& t) { return t->latest_box(); });
    return best ? *best : nullptr;
}

size_t TargetTraceManager::size() const {
    size_t n = 0;
    for (const auto& entry : copy()) n += entry.second.size();
    return n;
}

size_t TargetTraceManager::size(uint64_t type) const {
    const TraceMap map = copy();
    const auto it = map.find(type);
    return it == map.end() ? 0 : it->second.size();
}

void TargetTraceManager::clear() {
    std::lock_guard<std::mutex> serial(update_mutex);
    // Snapshots are cleared too, so readers of earlier frames no longer see the cleared traces.
    store(TraceMap());
    forget_snapshots();
}

void TargetTraceManager::clear(uint64_t type) {
    std::lock_guard<std::mutex> serial(update_mutex);
    TraceMap map = copy();
    const auto it = map.find(type);
    // An unknown type changes nothing and leaves the snapshots in place.
    if (it == map.end()) return;
    // The type keeps an empty list, which update_locked keeps working on.
    it->second.clear();
    store(std::move(map));
    forget_snapshots();
}

void TargetTraceManager::keep_snapshot(int64_t frame_id, const TraceMap& map) {
    TraceSnapshot snapshot;
    snapshot.frame_id = frame_id;
    for (const auto& entry : map) {
        for (const auto& t : entry.second) {
            // Snapshots hold only valid traces, each with its newest box and frame count.
            if (!t.second->valid.load()) continue;
            snapshot.traces.push_back(
                {entry.first, t.first, t.second->latest_box(), t.second->frame_count()});
        }
    }
    // In id order, so that a reader's ties fall the same way on every run.
    std::sort(snapshot.traces.begin(), snapshot.traces.end(), [](const TraceState& l, const TraceState& r) {
        return std::tie(l.type, l.id) < std::tie(r.type, r.id);
    });
    std::lock_guard<std::mutex> lock(snapshots_mutex);
    snapshots.push_back(std::move(snapshot));
    // Only the newest kKeptSnapshots are kept; lookups for older frame ids then find nothing.
    if (snapshots.size() > kKeptSnapshots) snapshots.pop_front();
}

void TargetTraceManager::forget_snapshots() {
    std::lock_guard<std::mutex> lock(snapshots_mutex);
    snapshots.clear();
}

TraceSnapshot TargetTraceManager::snapshot_before(int64_t frame_id) const {
    std::lock_guard<std::mutex> lock(snapshots_mutex);
    // Searches from the newest for the latest snapshot strictly before frame_id. If none exists,
    // as before the first update_frame or after a clear, an empty snapshot is returned.
    const auto it = std::find_if(snapshots.rbegin(), snapshots.rend(),
                                 [frame_id](const TraceSnapshot& s) { return s.frame_id < frame_id; });
    return it == snapshots.rend() ? TraceSnapshot{} : *it;
}

// ---- TraceSnapshot -----------------------------------------------------------------

std::optional<TraceState> TraceSnapshot::by_target(uint64_t type, const BoundBox<float>& box) const {
    // The result is a copy, so it stays usable after the snapshot is gone; candidates outlives
    // best for the same reason.
    const std::vector<TraceState> candidates = of_type(type);
    const TraceState* best = largest_covering(candidates, box, [](const TraceState& t) { return t.box; });
    return best ? std::optional<TraceState>(*best) : std::nullopt;
}

std::vector<TraceState> TraceSnapshot::of_type(uint64_t type) const {
    std::vector<TraceState> out;
    std::copy_if(traces.begin(), traces.end(), std::back_inserter(out),
                 [type](const TraceState& t) { return t.type == type; });
    return out;
}

// Creates the trace's auto-framing controller on first use, with jump_to_ref set for that first
// step only; later calls pass param unchanged.
BoundBox<float> TargetTrace::tracking(const AutoFramingCtrlParam& param, const AutoFramingControlArgs& args) {
    std::shared_ptr<AutoFramingController> ctrl;
    TraceFrameData latest;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ctrl = controller;
        latest = frames.back();
    }
    // The controller runs outside mutex_, on the newest box and timestamp read under it.
    if (ctrl) return ctrl->tracking(latest.box, param, args, latest.time_us);
    ctrl = std::make_shared<AutoFramingController>();
    AutoFramingCtrlParam first = param;
    first.jump_to_ref = true;
    const auto roi = ctrl->tracking(latest.box, first, args, latest.time_us);
    std::lock_guard<std::mutex> lock(mutex_);
    controller = ctrl;
    return roi;
}

BoundBox<float> TargetTrace::get_af_roi() const {
    std::shared_ptr<AutoFramingController> ctrl;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ctrl = controller;
    }
    // Before the first tracking call, the region is the whole frame.
    if (!ctrl) return BoundBox<float>(0.0f, 0.0f, 1.0f, 1.0f);
    return ctrl->get_roi();
}

std::shared_ptr<TargetTraceManager> singleton_AutoFramingTraceManager() {
    // One process-wide manager, built with the default tunables on the first call.
    static const auto instance = std::make_shared<TargetTraceManager>();
    return instance;
}
