/*
 * Measures the control error, scale and distance of a human target from the composition network's
 * score grid. run picks the landscape or vertical network by the input's orientation, optionally
 * reports part detections to the observer, and hands the grid to run_grid. run_grid accumulates
 * score-weighted offset predictions from the cells inside the target box, then blends that
 * prediction with the plain box error according to how many cells contributed. The comp_* members
 * carry the prediction between calls and decay when too few cells contribute. Region control mode
 * can then replace the error with a preset's centring error, and gimbal limit gains scale the
 * error last.
 */
#include "TaskFunc/ComControllerErrorCalc.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "Device/Camera.h"
#include "Device/CameraUtil.h"
#include "Device/Gimbal.h"
#include "Device/WorkModeManager.h"
#include "Modules/ModuleComposition.h"
#include "Settings/AiOptions.h"
#include "TaskFunc/Displayer.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/HybridController.h"
#include "TaskFunc/TargetTraceManager.h"
#include "kelo_util/ParamStore.h"

namespace {

constexpr uint64_t kHumanType = 1;
constexpr uint64_t kComHeadType = 2048;

float lower_body_offset() {
    // This is a function-local static, so the parameter is read on the first call only; later
    // changes to the store are not seen.
    static const float offset =
        static_cast<float>(singleton_ParamStore(true)->fetch_single("YTrim_lower_body_offset", 0.0));
    return offset;
}

BoundBox<float> com_in_view(BoundBox<float> box, const BoundBox<float>& view) {
    box.project_onbox(view);
    return box;
}

// The speed controller's scale and distance of its last step.
std::pair<float, float> controller_scale_distance() {
    const CtrlOutput last = GimbalController::Instance()->get_last_output();
    return {last.scale, last.distance};
}

// The comparisons are strict, so a point lying exactly on an edge counts as outside.
bool strictly_inside(const BoundBox<float>& b, float x, float y) {
    return x > b.x0 && x < b.x1 && y > b.y0 && y < b.y1;
}

}  // namespace

ComControllerErrorCalc::ComControllerErrorCalc(bool landscape_, const DetectionsObserver& observer)
    : landscape(landscape_), args(get_ControllerArgs(landscape_)), on_detections(observer) {}

void ComControllerErrorCalc::reset() {
    box_ex = box_ey = box_scale = 0;
    comp_ex = comp_ey = comp_scale = comp_alpha = 0;
    head_scale = 0;
}

float ComControllerErrorCalc::get_y_bias_patched(int /*y_trim_mode*/, float scale) const {
    // Portrait, or a scale below the threshold, always gets the far bias. For example, with far
    // 0.1, threshold 0.3, skew 0.5 and near 0.2, a scale of 0.4 gives 0.1 + 0.1 × 0.5 = 0.15,
    // which stays under the near cap of 0.2.
    if (!landscape || scale < args->y_trim_bias_scale_th) return args->y_trim_bias_far;
    return std::min(
        args->y_trim_bias_far + (scale - args->y_trim_bias_scale_th) * args->y_trim_bias_scale_skew,
        args->y_trim_bias_near);
}

CtrlOutput ComControllerErrorCalc::run(const ComCtrlInput& in, bool with_pd) {
    std::shared_ptr<BlobGeneral<float>> grid;
    if (in.composition) {
        if (in.landscape) {
            if (with_pd) {
                auto result =
                    in.composition->network->run_once_with_pd(in.pLargeImage, in.pSmallImage, in.view_box);
                grid = std::move(result.first);
                // The observer receives a map built from the network's detections range.
                if (on_detections) on_detections({result.second.begin(), result.second.end()});
            } else {
                grid = in.composition->network->run_once(in.pLargeImage, in.pSmallImage, in.view_box);
            }
        } else {
            if (with_pd) {
                auto result = in.composition->networkVert->run_once_with_pd(in.pLargeImage, in.pSmallImage,
                                                                            in.view_box);
                grid = std::move(result.first);
                if (on_detections) on_detections({result.second.begin(), result.second.end()});
            } else {
                grid = in.composition->networkVert->run_once(in.pLargeImage, in.pSmallImage, in.view_box);
            }
        }
    }
    // With no composition or no grid, an empty blob is passed, which run_grid treats as having no
    // cells.
    return run_grid(in, grid ? *grid : BlobGeneral<float>());
}

CtrlOutput ComControllerErrorCalc::run_grid(const ComCtrlInput& in, const BlobGeneral<float>& grid) {
    CtrlOutput o;
    const BoundBox<float> t = com_in_view(in.target_box, in.view_box);
    // Detections without the human entry read as no other people.
    std::vector<BoundBox<float>> humans;
    if (const auto it = in.detections.find(kHumanType); it != in.detections.end()) {
        for (const auto& d : it->second) humans.push_back(com_in_view(d.box, in.view_box));
    }

    const auto [stored_scale, stored_distance] = controller_scale_distance();
    // In lower-body part mode a fixed parameter is subtracted. Otherwise the bias depends on the
    // scale the gimbal controller produced at its previous step.
    const float oy = in.part_mode == 2 ? in.offset_y - lower_body_offset()
                                       : in.offset_y + get_y_bias_patched(in.y_trim_mode, stored_scale);
    const float ox = in.offset_x;

    // Cell accumulation over the cells strictly inside the target's cells.
    const std::vector<int> shape = grid.shape();
    // Only the first batch's first three planes are read: score, then the x and y predictions,
    // each h × w and stored contiguously.
    const bool usable = shape.size() == 4 && shape[0] >= 1 && shape[1] >= 3;
    const int h = usable ? shape[2] : 0;
    const int w = usable ? shape[3] : 0;
    const float* score = grid.data();
    const float* plane_x = score + static_cast<size_t>(h) * w;
    const float* plane_y = plane_x + static_cast<size_t>(h) * w;
    int n_all = 0, n_used = 0;
    float W = 0, SX = 0, SY = 0, qmax = 0;
    int peak_x = 0, peak_y = 0;
    if (h > 0 && w > 0) {
        const int tx0 = static_cast<int>(t.x0 * w), tx1 = static_cast<int>(t.x1 * w);
        const int ty0 = static_cast<int>(t.y0 * h), ty1 = static_cast<int>(t.y1 * h);
        // Loops start one cell past the one holding the box's edge and stop before the far edge's
        // cell. With w = 20 and x0, x1 = 0.2, 0.5, this gives tx0 = 4 and tx1 = 10, so x runs from
        // 5 to 9.
        for (int y = std::max(ty0 + 1, 0); y < std::min(ty1, h); ++y) {
            for (int x = std::max(tx0 + 1, 0); x < std::min(tx1, w); ++x) {
                const size_t i = static_cast<size_t>(y) * w + x;
                const float s = score[i];
                if (s < args->scaleThreshold) continue;
                // Scale order 1 weights by the score itself, order 0 weights every cell as 1, and
                // any other order weights by the score raised to that power.
                const float q = args->scaleOrder == 1   ? s
                                : args->scaleOrder == 0 ? 1.0f
                                                        : std::pow(s, static_cast<float>(args->scaleOrder));
                ++n_all;
                const float px = (static_cast<float>(x) + 0.5f) / static_cast<float>(w);
                const float py = (static_cast<float>(y) + 0.5f) / static_cast<float>(h);
                int inside = 0;
                for (const auto& b : humans) inside += strictly_inside(b, px, py) ? 1 : 0;
                // A cell lying in two or more human boxes still counts toward n_all but adds
                // nothing to the weights, the sums or the peak.
                if (inside >= 2) continue;
                ++n_used;
                W += q;
                SX += q * plane_x[i];
                SY += q * plane_y[i];
                if (q > qmax) {
                    qmax = q;
                    peak_x = x;
                    peak_y = y;
                }
                if (in.displayer) {
                    datashared::ComPointInfo point;
                    // The cell position is packed as x × 65536 + y; the summary point pushed later
                    // uses -1 instead.
                    point.set_xypos(x * 65536 + y);
                    for (const float v : {plane_x[i], plane_y[i], q, q}) point.add_xysw(v);
                    in.displayer->push(point);
                }
            }
        }
    }

    // A large, well-visible target with too few scored cells is not valid.
    BoundBox<float> tc = t;
    tc.clip(0, 1);
    const float visible = tc.area();
    // The output is valid when the visible area is at or below the small-box limit, or the clipped
    // box's coverage of t is at most 0.5. Otherwise it is valid only when n_all reaches the
    // expected count, min(visible × skew, 100). For example, visible 0.2 with skew 300 expects 60
    // cells.
    if (visible <= args->neglect4SmallBox || tc.compute_coverage_onpeer(t) <= 0.5f ||
        std::min(static_cast<int>(visible * args->area2PointsSkew), 100) <= n_all) {
        o.valid = 1;
    }

    box_ex = 0.5f - (t.x0 + t.x1) / 2 + ox;
    box_ey = 0.5f - (t.y0 + t.y1) / 2 + oy;
    box_scale = std::sqrt(t.area());

    // r is the share of used cells, reaching full weight at 100. For example, 30 used cells gives
    // 0.3.
    const float r = static_cast<float>(std::min(n_used * 0.01, 1.0));
    float a;
    // More than 10 used cells are needed before the cell prediction is refreshed.
    if (static_cast<double>(r) > 0.1) {
        comp_ex = SX / W + ox;
        comp_ey = SY / W + oy;
        float peak;
        if (args->scaleComputeMode > 0) {
            // The window radius is clamped to 3..7. The peak is the mean raw score over a (2R+1)²
            // window around the strongest cell, cut off at the grid's edges.
            const int R = std::clamp(args->scaleComputeRange, 3, 7);
            float sum = 0;
            int n = 0;
            for (int y = std::max(peak_y - R, 0); y <= std::min(peak_y + R, h - 1); ++y) {
                for (int x = std::max(peak_x - R, 0); x <= std::min(peak_x + R, w - 1); ++x) {
                    sum += score[static_cast<size_t>(y) * w + x];
                    ++n;
                }
            }
            peak = n > 0 ? sum / static_cast<float>(n) : 0.0f;
        } else {
            peak = qmax;
        }
        // The peak score is divided by 1.2 in landscape and by 1.4 in portrait to give the scale.
        comp_scale = peak / (landscape ? 1.2f : 1.4f);
        a = r;
        comp_alpha = r;
    } else {
        // With too few cells, the previous prediction and its blend weight shrink by a factor of
        // 0.9 per step, to about 0.35 of their value after 10 steps.
        comp_ex *= 0.9f;
        comp_ey *= 0.9f;
        comp_scale *= 0.9f;
        comp_alpha *= 0.9f;
        a = comp_alpha;
    }
    float ex = comp_ex, ey = comp_ey;
    // The box error is blended in only when the box stays clear of the 0.07 and 0.93 side margins
    // and is narrower than half the view; otherwise the cell prediction is used alone. The
    // vertical test checks only the bottom edge and the height.
    if (t.x0 > 0.07f && t.x1 < 0.93f && t.x1 - t.x0 < 0.5f) ex = (1 - a) * box_ex + a * comp_ex;
    if (t.y1 < 0.93f && t.y1 - t.y0 < 0.5f) ey = (1 - a) * box_ey + a * comp_ey;
    o.ex = o.ex_raw = std::clamp(ex, -0.5f, 0.5f);
    o.ey = o.ey_raw = std::clamp(ey, -0.5f, 0.5f);

    // Scale and distance, from the head trace when there is one.
    float b;
    // The head traces are brought up to date by another pipeline: their state
    // as of an earlier frame, which is there whichever pipeline got ahead.
    const auto trace = singleton_AutoFramingTraceManager()
                           ->snapshot_before(in.frame_id)
                           .by_target(kComHeadType, in.target_box);
    if (trace) {
        const BoundBox<float> head = com_in_view(trace->box, in.view_box);
        head_scale = 2.35f * std::sqrt(head.area());
        b = (1 - r) * head_scale + r * comp_scale;
        // Distance follows a power law of the scale, reduced by a factor f when f ≤ 1, that is
        // when d ≤ about 245. For b = 0.5: d ≈ 112.8, f ≈ 0.80, so d ≈ 90.4.
        double d = 54.917 * std::pow(static_cast<double>(b), -1.038);
        const double f = 0.6323 + 0.0015 * d;
        if (f <= 1) d *= f;
        o.distance = static_cast<float>(d);
    } else {
        // Without a head trace, the gimbal controller's last scale stands in for the head scale
        // and its last distance is reused.
        b = (1 - r) * stored_scale + r * comp_scale;
        o.distance = stored_distance;
    }
    o.scale_valid = 1;
    // NaN and non-positive scales become 0; larger scales are capped at 2.
    o.scale = b > 0 ? std::min(b, 2.0f) : 0.0f;
    if (in.displayer) {
        datashared::ComPointInfo point;
        point.set_xypos(-1);
        for (const float v : {o.ex, o.ey, o.scale, W}) point.add_xysw(v);
        in.displayer->push(point);
    }

    // Region mode may overwrite ex and ey here, and the limit gains below then apply to that new
    // error.
    if (in.control_mode == 1) track_region(in, o);

    if (in.use_limits) {
        const auto [gp, gt] = Gimbal::Instance()->get_limit_gain(
            in.pan_limit_max, in.pan_limit_min, in.pitch_limit_max, in.pitch_limit_min, o.ex, -o.ey);
        o.ex *= gp;
        o.ey *= gt;
        if (gp < 0.01f || gt < 0.01f) o.limit_reached = 1;
    }
    return o;
}

void ComControllerErrorCalc::track_region(const ComCtrlInput& in, CtrlOutput& o) {
    const GimbalStatus pose = Gimbal::Instance()->get_status();
    Camera* camera = Camera::Instance();
    const float ratio = camera->get_zoomStatus().ratio;
    const auto fov = CameraUtil::getFovByRatio(ratio, in.landscape);
    const auto fov1 = CameraUtil::getFovByRatio(1.0f, in.landscape);
    // Two references describe the same pose, one at the current zoom and field of view and one
    // unzoomed at ratio 1.
    const GimbalRef ref{pose.yaw_euler_d, pose.pitch_euler_d, ratio, fov.first, fov.second};
    const GimbalRef ref_unzoomed{pose.yaw_euler_d, pose.pitch_euler_d, 1.0f, fov1.first, fov1.second};

    GpcStatus* status = GpcStatus::Instance();
    std::vector<GimbalPresetComplex> presets;
    for (const auto& view : AiOptions::Instance().controller_option->get().human_controller.untracked_views) {
        const PresetData& data = view.get();
        GimbalPresetComplex c;
        c.id = data.id;
        c.preset = GimbalPreSet{data.roll, data.pitch, data.pan, data.ratio, data.name};
        BoundBox<float> part;
        // The finder is asked with the same target and frame for every preset view.
        const bool found = status->finder->find(in.target_box, in.frame_id, part);
        c.analyze(found, part, ref, ref_unzoomed);
        presets.push_back(std::move(c));
    }
    const auto param = singleton_HybridControlParam();
    const auto find_preset = [&](int32_t id) -> const GimbalPresetComplex* {
        for (const auto& c : presets) {
            if (c.id == id) return &c;
        }
        return nullptr;
    };

    // The id is read once: a reset from another thread during this step
    // must not leave the error pointing at no preset.
    int32_t id = status->preset_id.load();
    bool tracking = status->idle.load() == 0;
    if (!tracking) {
        const GimbalPresetComplex* candidate = nullptr;
        int count = 0;
        for (const auto& c : presets) {
            if (c.part_found && c.de_full > param->enter_wb_de_preset_full_upper &&
                c.de_crop > param->enter_wb_de_preset_crop_upper &&
                c.crop_in_view > param->enter_wb_dp_curr_min_val) {
                candidate = &c;
                ++count;
            }
        }
        // Zero or several qualifying presets leave the output untouched and the state idle.
        if (count != 1) return;
        id = candidate->id;
        tracking = true;
        status->idle.store(0);
        status->preset_id.store(id);
        status->ratio_on_enter.store(ratio);
        GimbalController::Instance()->restart_soft_start(param->soft_s);
        camera->setZoomRatio(30, candidate->preset.ratio, true);
        LOG(WARNING) << "Enter Region Tracking of preset-" << id
                     << ", set camera ratio = " << candidate->preset.ratio << "x.";
    } else {
        const GimbalPresetComplex* active = find_preset(id);
        // A preset id that is no longer among the untracked views also causes an exit.
        bool exit = active == nullptr;
        if (active && active->part_found) {
            if (param->exit_wb_de_preset_full_lower > active->de_full) {
                LOG(WARNING) << "exit from region by de_preset_full less than exit_wb_de_preset_full_lower: "
                             << param->exit_wb_de_preset_full_lower;
                exit = true;
            } else if (active->de_crop < param->exit_wb_de_preset_crop_lower) {
                LOG(WARNING) << "exit from region by de_preset_crop less than exit_wb_de_preset_crop_lower: "
                             << param->exit_wb_de_preset_crop_lower;
                exit = true;
            }
        }
        if (exit) {
            LOG(WARNING) << "Exit from Region Tracking.";
            status->idle.store(1);
            GimbalController::Instance()->restart_soft_start(0.5f * param->soft_s);
            const auto mode = static_cast<int32_t>(WorkModeManager::Instance()->get_mode());
            // Outside work modes 1..4 the zoom returns to the manual ratio; in those modes the
            // zoom is left as it is.
            if (mode < 1 || mode > 4) {
                const float manual = camera->manual_zoom_ratio.load();
                camera->setZoomRatio(30, manual, true);
                LOG(WARNING) << "Set Camera ratio to " << manual << "x, because region tracking exited.";
            }
            return;
        }
    }
    const GimbalPresetComplex* active = find_preset(id);
    // Both branches that reach this point hold an id taken from `presets`, so the lookup finds it.
    CHECK(active != nullptr) << "found ";
    const HybridCtrlError e = get_error_preset(active->full, active->preset.ratio, ratio);
    // The preset error is scaled by the zone gain, and then by a further 1.5 on the vertical axis
    // in landscape or on the horizontal axis in portrait.
    o.ex = param->gain_zone * e.dx;
    o.ey = param->gain_zone * e.dy;
    if (in.landscape) {
        o.ey *= 1.5f;
    } else {
        o.ex *= 1.5f;
    }
    o.region_error = 1;
}
