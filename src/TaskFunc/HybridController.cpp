/*
 * Turns stored gimbal presets into boxes in the normalised view of a reference pose. It then
 * measures how a followed subject's face or head box sits against them, for a pan and zoom
 * controller. GimbalPresetComplex::analyze places the preset through GimbalPreSet::to_bbox with
 * the unzoomed reference. It then scores the part box with escape_distance_from_view, along with
 * the crop's coverage of the frame and of the zoomed view. targetUnregionFinder supplies that part
 * box from the trace manager's snapshots or from the part detector history. The remaining
 * functions build and blend control errors, and GpcStatus is the one process-wide record of region
 * tracking.
 */
#include "TaskFunc/HybridController.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <tuple>
#include <vector>

#include "Device/Camera.h"
#include "Networks/DetectorRoisHistory.h"
#include "TaskFunc/TargetTraceManager.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/ParamStore.h"

namespace {

// Detector class keys of face and head boxes, used both for trace lookups and as keys of the part
// detector's result map.
constexpr uint64_t kFaceType = 1024;
constexpr uint64_t kHeadType = 2048;

}  // namespace

std::pair<BoundBox<float>, BoundBox<float>> GimbalPreSet::to_bbox(const GimbalRef& ref) const {
    bool mirror = false, flip = false;
    {
        // Mirror and flip are read together under the camera's status lock, so one call sees one
        // consistent pair.
        Camera* camera = Camera::Instance();
        std::lock_guard<std::recursive_mutex> lock(camera->status_mutex);
        mirror = camera->status.mirror != 0;
        flip = camera->status.flip != 0;
    }
    // Pan offset in view widths: ref.pan 10, preset pan 5 and fov_x 50 give e = 0.1, so the centre
    // lands at 0.6, or at 0.4 when mirrored.
    const float e = (ref.pan - pan) / ref.fov_x;
    const float cx = mirror ? 0.5f - e : 0.5f + e;
    // Pitch has the opposite sign from pan: a preset pitch above the reference gives a positive f
    // and a larger cy unless the camera is flipped.
    const float f = (pitch - ref.pitch) / ref.fov_y;
    const float cy = flip ? 0.5f - f : 0.5f + f;
    // Half side of the crop: reference ratio 1 and preset ratio 2 give h = 0.25, a crop 0.5 wide
    // around (cx, cy).
    const double h = 0.5 * static_cast<double>(ref.ratio / ratio);
    BoundBox<float> crop, full;
    crop.reset({static_cast<float>(cx - h), static_cast<float>(cy - h), static_cast<float>(cx + h),
                static_cast<float>(cy + h)},
               true, false);
    // The full view always has side 1 and is only shifted by the offsets.
    full.reset({cx - 0.5f, cy - 0.5f, cx + 0.5f, cy + 0.5f}, true, false);
    return {crop, full};
}

float GimbalPresetComplex::analyze(bool found, const BoundBox<float>& part, const GimbalRef& ref,
                                   const GimbalRef& ref_unzoomed) {
    // Both preset views are placed against the unzoomed reference, so their coordinates do not
    // depend on the current zoom.
    std::tie(crop, full) = preset.to_bbox(ref_unzoomed);
    part_found = found;
    // When no part is found, the escape distances keep the values of the last step that found one.
    if (part_found) {
        // Both are measured from the part's centre: against the full view in view widths, against
        // the crop in part widths.
        de_full = escape_distance_from_view(part, full, true, false);
        de_crop = escape_distance_from_view(part, crop, true, true);
    }
    BoundBox<float> frame;
    frame.reset(0, 0, 1, 1);
    // Share of the crop that lies inside the unit frame.
    crop_in_frame = crop.compute_coverage_onself(frame);
    BoundBox<float> view;
    // The currently visible view, given by centre (0.5, 0.5) and side 1 / ref.ratio; ratio 2 gives
    // 0.25..0.75.
    view.reset({0.5f, 0.5f, 1.0f / ref.ratio, 1.0f / ref.ratio}, false, true);
    crop_in_view = crop.compute_coverage_onself(view);
    return crop_in_view;
}

// Each key missing from the store reads as 0.
HybridControlParam::HybridControlParam(const ParamStore& s) {
    auto f = [&](const char* key) { return static_cast<float>(s.fetch_single(key, 0.0)); };
    enter_wb_de_preset_full_upper = f("HybridCtrlArgs_enter_wb_de_preset_full_upper");
    enter_wb_de_preset_crop_upper = f("HybridCtrlArgs_enter_wb_de_preset_crop_upper");
    enter_wb_dp_curr_min_val = f("HybridCtrlArgs_enter_wb_dp_curr_min_val");
    exit_wb_de_preset_full_lower = f("HybridCtrlArgs_exit_wb_de_preset_full_lower");
    exit_wb_de_preset_crop_lower = f("HybridCtrlArgs_exit_wb_de_preset_crop_lower");
    soft_s = f("HybridCtrlArgs_soft_s");
    gain_zone = f("HybridCtrlArgs_gain_zone");
    dz_kp = f("HybridCtrlArgs_dz_kp");
}

// Function-local statics are initialised once even under concurrent first calls, so every caller
// shares the same two records.
std::shared_ptr<HybridControlParam> singleton_HybridControlParam(bool landscape) {
    static const std::shared_ptr<HybridControlParam> land =
        std::make_shared<HybridControlParam>(*singleton_ParamStore(true));
    static const std::shared_ptr<HybridControlParam> port =
        std::make_shared<HybridControlParam>(*singleton_ParamStore(false));
    return landscape ? land : port;
}

std::shared_ptr<HybridControlParam> singleton_HybridControlParam() {
    const auto reader = singleton_FrameReader();
    // Without a frame reader the landscape record is used.
    return singleton_HybridControlParam(reader ? reader->is_landscape() : true);
}

// Both traces are looked up in the snapshot before frame_id, but a face trace wins whenever one
// covers the target.
bool targetUnregionFinder::find(const BoundBox<float>& target, int64_t frame_id, BoundBox<float>& out) const {
    const TraceSnapshot traces = singleton_AutoFramingTraceManager()->snapshot_before(frame_id);
    const auto head = traces.by_target(kHeadType, target);
    const auto face = traces.by_target(kFaceType, target);
    if (face) {
        out = face->box;
        return true;
    }
    if (head) {
        out = head->box;
        return true;
    }
    // Before the part detector's first result the history holds an empty
    // map: a missing type reads as no detections.
    const Fid8MapCate2Rois latest =
        DetectorRoisHistory::Instance()->get_before(DetectorRoisHistory::kPartDetectorRois, frame_id);
    // Faces are tried before heads. Within a type, the first detection whose horizontal centre
    // lies strictly between target.x0 and target.x1 is taken, with no vertical check.
    for (const uint64_t type : {kFaceType, kHeadType}) {
        const auto it = latest.result.find(type);
        if (it == latest.result.end()) continue;
        for (const auto& d : it->second) {
            const float c = (d.box.x0 + d.box.x1) / 2;
            if (c > target.x0 && c < target.x1) {
                out = d.box;
                return true;
            }
        }
    }
    return false;
}

// With view 0..1 and box 0.4..0.6, by centre a = b = 0.5, giving 0.5 in view widths or 2.5 in box
// widths. Without use_centre, a and b measure how far the box's far edges still reach into the
// view.
float escape_distance_from_view(const BoundBox<float>& box, const BoundBox<float>& view, bool use_centre,
                                bool by_box_width) {
    float a, b;
    if (use_centre) {
        const float c = (box.x0 + box.x1) / 2;
        a = c - view.x0;
        b = view.x1 - c;
    } else {
        a = box.x1 - view.x0;
        b = view.x1 - box.x0;
    }
    const float d = std::min(a, b);
    return by_box_width ? d / (box.x1 - box.x0) : d / (view.x1 - view.x0);
}

HybridCtrlError get_error_preset(const BoundBox<float>& box, float preset_ratio, float current_ratio) {
    // A positive dx or dy means the box centre lies left of or above the frame centre: a box
    // centred at x 0.3 gives dx = 0.2.
    return {0.5f - (box.x0 + box.x1) / 2, 0.5f - (box.y0 + box.y1) / 2, preset_ratio - current_ratio};
}

HybridCtrlError error_synthetize(const HybridCtrlError& e1, const HybridCtrlError& e2, float t) {
    // Linear blend per component: t = 0 returns e1, t = 1 returns e2, and t = 0.25 gives 0.75 of
    // e1 plus 0.25 of e2.
    return {e1.dx * (1 - t) + e2.dx * t, e1.dy * (1 - t) + e2.dy * t, e1.dz * (1 - t) + e2.dz * t};
}

float get_dz_of_target(float z, const BoundBox<float>& box) {
    // Zoom z less z over the box width: z = 2 with width 0.5 gives -2, and a box as wide as the
    // view gives 0.
    return z - z / (box.x1 - box.x0);
}

float near_distance_to_preset_crop_view(const BoundBox<float>& /*unused*/, const BoundBox<float>& crop) {
    // Only the crop is read; the result is its coverage of the unit frame, the same measure as
    // crop_in_frame.
    return crop.compute_coverage_onself(BoundBox<float>(0, 0, 1, 1));
}

std::string bbox_print(const BoundBox<float>& box, bool centre_form) {
    std::ostringstream os;
    if (centre_form) {
        os << "(xc/yc= " << box.cx() << ", " << box.cy() << ", w/h=" << box.width() << ", " << box.height()
           << ").";
    } else {
        os << "(x0/y0= " << box.x0 << ", " << box.y0 << ", x1/y1=" << box.x1 << ", " << box.y1 << ").";
    }
    return os.str();
}

GpcStatus* GpcStatus::Instance() {
    // The object lives in a function-local static until exit; callers get a plain pointer to it.
    static const std::shared_ptr<GpcStatus> instance = std::make_shared<GpcStatus>();
    return instance.get();
}
