/*
 * Computes, frame by frame, a square digital view window in normalised frame coordinates that
 * frames a set of subject boxes, and loads the tunables that steer it. computeContextRoiRef turns
 * the boxes into a reference {alpha, x, y}: a size taken from the subjects' spread plus padding,
 * and a centre placed so the subjects sit at the composition point and the window stays inside the
 * frame. filtered can smooth that reference through ContextRoiTracker's four corner filters. move
 * compares the reference with `roi`, do_move keeps the moving flag and the move clock, and control
 * steps `roi` towards the reference. The group view builds the same reference from traces and
 * hands it to the camera instead of moving `roi`.
 */
#include "TaskFunc/AutoFraming.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "Device/Camera.h"
#include "TaskFunc/TargetTraceManager.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/ParamStore.h"

namespace {

float cx(const BoundBox<float>& b) {
    return (b.x0 + b.x1) / 2;
}
float cy(const BoundBox<float>& b) {
    return (b.y0 + b.y1) / 2;
}

// Callers pass the window as side then centre, in the order of a reference {alpha, x, y}; the box
// is built from {x, y, a, a} by BoundBox::reset with the flags shown, and filtered reads its
// corners back into a side and a centre.
BoundBox<float> square(float a, float x, float y) {
    BoundBox<float> box;
    box.reset(std::vector<float>{x, y, a, a}, false, true);
    return box;
}

// 2: beyond the move threshold, 1: below the settled one, 0: between.
int verdict(float e, float action, float stable) {
    if (e > action) return 2;
    if (e < stable) return 1;
    return 0;
}

// Without a frame reader the orientation reads as landscape.
bool landscape_now() {
    const auto reader = singleton_FrameReader();
    return reader ? reader->is_landscape() : true;
}

// A non-finite box would make the spread meaningless; it takes no part.
std::vector<BoundBox<float>> finite_only(const std::vector<BoundBox<float>>& boxes) {
    std::vector<BoundBox<float>> out;
    out.reserve(boxes.size());
    for (const auto& b : boxes) {
        if (std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1)) {
            out.push_back(b);
        }
    }
    return out;
}

}  // namespace

// Each key is the family prefix plus the field name, so "AutoFraming_target_" and "gx" read
// "AutoFraming_target_gx".
std::shared_ptr<AutoFramingControlArgs> make_AutoFramingControlArgs(const ParamStore& store,
                                                                    const char* prefix) {
    const std::string p(prefix);
    // An absent key reads as 0, so an unset sb_time leaves the soft start off.
    auto num = [&](const char* key) { return store.fetch_single(p + key, 0.0); };
    auto f32 = [&](const char* key) { return static_cast<float>(num(key)); };
    auto a = std::make_shared<AutoFramingControlArgs>();
    a->skip_ctx_roi_filter = tunable_bool(num("skip_ctx_roi_filter"));
    a->ctx_roi_filter_factor = f32("ctx_roi_filter_factor");
    a->th_alpha_towide_action = f32("th_alpha_towide_action");
    a->th_alpha_towide_stable = f32("th_alpha_towide_stable");
    a->th_alpha_totele_action = f32("th_alpha_totele_action");
    a->th_alpha_totele_stable = f32("th_alpha_totele_stable");
    a->th_x_action = f32("th_x_action");
    a->th_x_stable = f32("th_x_stable");
    a->th_y_action = f32("th_y_action");
    a->th_y_stable = f32("th_y_stable");
    a->th_r_action = f32("th_r_action");
    a->use_corner = tunable_bool(num("use_corner"));
    a->dynamic_ctrl_mode = tunable_int(num("dynamic_ctrl_mode"));
    a->error_vec_norm_max = f32("error_vec_norm_max");
    a->gx = f32("gx");
    a->gy = f32("gy");
    a->ga = f32("ga");
    a->sb_time = f32("sb_time");
    a->dstep = f32("dstep");
    a->motion_elapsed_seconds_for_moving = f32("motion_elapsed_seconds_for_moving");
    return a;
}

// Both function-local statics are built on the first call of either overload, one from each
// orientation's ParamStore, and the same two objects are returned from then on. The overload
// without an argument asks the frame reader for the orientation on every call.
#define AF_FAMILY(NAME, PREFIX)                                                                     \
    std::shared_ptr<AutoFramingControlArgs> NAME(bool landscape) {                                  \
        static const auto land = make_AutoFramingControlArgs(*singleton_ParamStore(true), PREFIX);  \
        static const auto port = make_AutoFramingControlArgs(*singleton_ParamStore(false), PREFIX); \
        return landscape ? land : port;                                                             \
    }                                                                                               \
    std::shared_ptr<AutoFramingControlArgs> NAME() {                                                \
        return NAME(landscape_now());                                                               \
    }

AF_FAMILY(singleton_AutoFramingTargetControlArgs, "AutoFraming_target_")
AF_FAMILY(singleton_AutoFramingTraceControlArgs, "AutoFraming_trace_")
AF_FAMILY(singleton_AutoFramingGroupControlArgs, "AutoFraming_group_")
#undef AF_FAMILY

ContextRoiTracker::ContextRoiTracker(float x0, float y0, float x1, float y1)
    : klf_x0(KLFScalar::make(x0)),
      klf_y0(KLFScalar::make(y0)),
      klf_x1(KLFScalar::make(x1)),
      klf_y1(KLFScalar::make(y1)) {}

// One scalar Kalman step per corner: the predicted variance is P plus Q, and the measurement noise
// is `noise` times Q. With P=1, Q=1, noise=2: pp=2, k=2/(2+2)=0.5, so the estimate moves halfway
// to z and P becomes 1. With noise 0 the gain is 1 and the estimate jumps to the measurement.
std::vector<float> ContextRoiTracker::update(float x0, float y0, float x1, float y1, float noise) {
    auto step = [noise](KLFScalar& f, float z) {
        const float pp = f.P + f.Q;
        const float k = pp / (pp + noise * f.Q);
        f.x = f.x + k * (z - f.x);
        f.P = (1 - k) * pp;
        return f.x;
    };
    return {step(*klf_x0, x0), step(*klf_y0, y0), step(*klf_x1, x1), step(*klf_y1, y1)};
}

// Dropping the tracker makes the next filtered call seed new corner filters from its reference
// instead of smoothing towards the old window.
void AutoFramingController::reset(const BoundBox<float>& box) {
    context_tracker.reset();
    {
        std::lock_guard<std::recursive_mutex> lock(roi_mutex);
        roi = box;
    }
    moving = false;
    // A reset has no frame of its own: the clock starts on the next one.
    move_clock.reset_at_next_frame();
}

BoundBox<float> AutoFramingController::get_roi() const {
    std::lock_guard<std::recursive_mutex> lock(roi_mutex);
    return roi;
}

// Size from the horizontal spread of the centres plus `padding` times the heights of the leftmost
// and rightmost boxes. With centres 0.3 and 0.7, heights 0.2 and padding 1.0: 0.4 + 0.4 = 0.8. A
// single box of height 0.2 with padding 1.51 gives 0.604. No boxes means the whole frame.
float AutoFramingController::computeAlphaRef(const std::vector<BoundBox<float>>& boxes, float padding,
                                             float min_alpha, bool use_height) const {
    if (boxes.empty()) return 1.0f;
    // Start values whose centres lie at 1 and 0, so the first box inside the frame replaces both.
    BoundBox<float> l(1, 1, 1, 1), r(0, 0, 0, 0);
    for (const auto& b : boxes) {
        if (cx(b) < cx(l)) l = b;
        if (cx(b) > cx(r)) r = b;
    }
    const float standard = cx(r) - cx(l);
    CHECK(standard >= 0);
    float w = standard + padding * ((l.y1 - l.y0) + (r.y1 - r.y0));
    if (use_height) {
        BoundBox<float> t(1, 1, 1, 1), b(0, 0, 0, 0);
        for (const auto& box : boxes) {
            if (cy(box) < cy(t)) t = box;
            if (cy(box) > cy(b)) b = box;
        }
        const float h = (cy(b) - cy(t)) + padding * ((t.y1 - t.y0) + (b.y1 - b.y0));
        w = std::max(w, h);
    }
    // Clamped to the frame's size first; min_alpha is applied after the clamp.
    w = std::min(std::max(w, 0.0f), 1.0f);
    return std::max(w, min_alpha);
}

// The mean centre, shifted so that it lands at (x_ref, y_ref) inside a window of side alpha. With
// mean y 0.4, alpha 0.6 and y_ref 0.35: 0.4 + 0.6 × 0.15 = 0.49, and the window's top at 0.19 puts
// the subjects at (0.4 − 0.19) / 0.6 = 0.35 of its height.
std::pair<float, float> AutoFramingController::calcRefPosByTarBoxes(const std::vector<BoundBox<float>>& boxes,
                                                                    float alpha, float x_ref,
                                                                    float y_ref) const {
    if (boxes.empty()) return {0.5f, 0.5f};
    float mx = 0, my = 0;
    for (const auto& b : boxes) {
        mx += cx(b);
        my += cy(b);
    }
    mx /= static_cast<float>(boxes.size());
    my /= static_cast<float>(boxes.size());
    return {mx - alpha * (x_ref - 0.5f), my - alpha * (y_ref - 0.5f)};
}

// The largest side a square centred at `pos` can have inside the frame, set by the axis nearer an
// edge. For pos (0.5, 0.7): min(1, 0.6) = 0.6.
float AutoFramingController::getAlphaRequiredByPos(const std::pair<float, float>& pos,
                                                   float min_alpha) const {
    return std::max(std::min(1 - 2 * std::fabs(pos.first - 0.5f), 1 - 2 * std::fabs(pos.second - 0.5f)),
                    min_alpha);
}

// Clamps the centre into [alpha/2, 1 − alpha/2] so the window stays inside the frame; for alpha
// 0.6 the range is [0.3, 0.7].
std::pair<float, float> AutoFramingController::correctedPosByAlpha(const std::pair<float, float>& pos,
                                                                   float alpha) const {
    const float lo = 0.5f - (1 - alpha) / 2;
    const float hi = (1 - alpha) / 2 + 0.5f;
    const float x = pos.first < lo ? lo : std::min(pos.first, hi);
    const float y = pos.second < lo ? lo : std::min(pos.second, hi);
    return {x, y};
}

std::vector<float> AutoFramingController::computeContextRoiRef(const std::vector<BoundBox<float>>& in,
                                                               const AutoFramingCtrlParam& p) const {
    const auto boxes = finite_only(in);
    float a = computeAlphaRef(boxes, p.ctx_padding_factor, p.min_alpha, p.height_padding);
    auto pos = calcRefPosByTarBoxes(boxes, a, p.x_ref, p.y_ref);
    if (!p.alpha_has_composition_priority) {
        float req = getAlphaRequiredByPos(pos, p.min_alpha);
        const float a_min = computeAlphaRef(boxes, p.ctx_min_padding_factor, p.min_alpha, p.height_padding);
        // Shrinks the window in steps of 0.01 while it is still bigger than what fits at its
        // composition point, and stops at min_alpha or at the tightest padding size. The position
        // is recomputed on each step because it depends on alpha.
        while (a - req > 0.01f && a - p.min_alpha > 0.01f && a - a_min > 0.01f) {
            a -= 0.01f;
            pos = calcRefPosByTarBoxes(boxes, a, p.x_ref, p.y_ref);
            req = getAlphaRequiredByPos(pos, p.min_alpha);
        }
    }
    const auto c = correctedPosByAlpha(pos, a);
    return {a, c.first, c.second};
}

// Copies `roi` under the lock and returns the square root of its area, the side of a square of
// that area.
float AutoFramingController::window_size(BoundBox<float>* current) const {
    {
        std::lock_guard<std::recursive_mutex> lock(roi_mutex);
        *current = roi;
    }
    return std::sqrt((current->x1 - current->x0) * (current->y1 - current->y0));
}

// The relative size error against the current side; a window larger than the reference uses the
// narrowing thresholds. With s 0.8 and alpha 0.6: e = 0.25 against the totele pair.
int AutoFramingController::move_alpha(float alpha, float* out, const AutoFramingControlArgs& args) const {
    BoundBox<float> cur;
    const float s = window_size(&cur);
    const float e = std::fabs(s - alpha) / s;
    if (out) *out = e;
    if (s > alpha) return verdict(e, args.th_alpha_totele_action, args.th_alpha_totele_stable);
    return verdict(e, args.th_alpha_towide_action, args.th_alpha_towide_stable);
}

int AutoFramingController::move_x(float x, float* out, const AutoFramingControlArgs& args) const {
    BoundBox<float> cur;
    const float s = window_size(&cur);
    const float e = std::fabs(x - cx(cur)) / s;
    if (out) *out = e;
    return verdict(e, args.th_x_action, args.th_x_stable);
}

int AutoFramingController::move_y(float y, float* out, const AutoFramingControlArgs& args) const {
    BoundBox<float> cur;
    const float s = window_size(&cur);
    const float e = std::fabs(y - cy(cur)) / s;
    if (out) *out = e;
    return verdict(e, args.th_y_action, args.th_y_stable);
}

// Only ever 2 or 0: the combined norm can start a move but never counts towards STABLE.
int AutoFramingController::move_r(float e_alpha, float e_x, float e_y,
                                  const AutoFramingControlArgs& args) const {
    const double r = std::sqrt(double(e_alpha) * e_alpha + double(e_x) * e_x + double(e_y) * e_y);
    return r > args.th_r_action ? 2 : 0;
}

AutoFramingController::ActionEnum AutoFramingController::move(float alpha, float x, float y,
                                                              const AutoFramingControlArgs& args) const {
    float ea = 0, ex = 0, ey = 0;
    const int va = move_alpha(alpha, &ea, args);
    const int vx = move_x(x, &ex, args);
    const int vy = move_y(y, &ey, args);
    const int vr = move_r(ea, ex, ey, args);
    // Any one error beyond its move threshold starts or continues a move; STABLE needs all three
    // below their settled thresholds, and anything else is HOLD.
    if (va == 2 || vx == 2 || vy == 2 || vr == 2) return MOVE;
    if (va == 1 && vx == 1 && vy == 1) return STABLE;
    return HOLD;
}

// MOVE starts the clock only on the frame the move begins, so the soft start keeps ramping while
// MOVE repeats. HOLD leaves the flag as it is, so a move runs on until STABLE.
void AutoFramingController::do_move(const ActionEnum& v, int64_t frame_us) {
    if (v == MOVE) {
        if (!moving) {
            move_clock.reset(frame_us);
            moving = true;
        }
    } else if (v == STABLE) {
        moving = false;
    }
}

BoundBox<float> AutoFramingController::control(float a, float x, float y, const AutoFramingControlArgs& args,
                                               int64_t frame_us) const {
    BoundBox<float> cur;
    const float s = window_size(&cur);
    float f = 1.0f;
    // f = (1 − e) / (1 + e) with e = exp(−sb_time·t), which rises from 0 at the start of a move
    // towards 1. With sb_time 2 and t 0.5 s: e = 0.368, f = 0.462.
    if (args.sb_time > 0) {
        const double e = std::exp(-double(args.sb_time) * move_clock.elapsed_s(frame_us));
        f = static_cast<float>((1 - e) / (1 + e));
    }
    BoundBox<float> out;
    if (!args.use_corner) {
        // Centre and size law: the side steps by f·dstep towards alpha, the centre moves the gx
        // and gy fractions of its error, and the centre is then clamped into the frame for the new
        // side.
        const float s2 = a - s > 0 ? s + f * args.dstep : s - f * args.dstep;
        const std::pair<float, float> c{cx(cur) + args.gx * (x - cx(cur)) * f,
                                        cy(cur) + args.gy * (y - cy(cur)) * f};
        const auto p = correctedPosByAlpha(c, s2);
        return square(s2, p.first, p.second);
    }
    // The errors of the top-left and bottom-right corners from those of the reference square of
    // side `a` centred on (x, y).
    float ex0 = (x - a / 2) - cur.x0, ey0 = (y - a / 2) - cur.y0;
    float ex1 = (x + a / 2) - cur.x1, ey1 = (y + a / 2) - cur.y1;
    // Each corner's error vector is shortened to error_vec_norm_max, keeping its direction.
    auto clip = [&args](float& ex, float& ey) {
        const float n = std::sqrt(ex * ex + ey * ey);
        if (n > args.error_vec_norm_max && n > 0) {
            ex *= args.error_vec_norm_max / n;
            ey *= args.error_vec_norm_max / n;
        }
    };
    clip(ex0, ey0);
    clip(ex1, ey1);
    if (args.dynamic_ctrl_mode == 0) {
        out.reset(cur.x0 + args.gx * ex0 * f, cur.y0 + args.gy * ey0 * f, cur.x1 + args.gx * ex1 * f,
                  cur.y1 + args.gy * ey1 * f);
        return out;
    }
    // The two corners get weights whose squares sum to 1, the larger error getting the larger
    // share. With n0 0.3 and n1 0.1: r = 3, k = 0.316, w0 = 0.949, w1 = 0.316. Each step then has
    // length ga·w·f along its error, and the small constant keeps a zero error from dividing by
    // zero.
    const double n0 = std::sqrt(double(ex0) * ex0 + double(ey0) * ey0 + 1e-12);
    const double n1 = std::sqrt(double(ex1) * ex1 + double(ey1) * ey1 + 1e-12);
    const double r = std::max(n0, n1) / std::min(n0, n1);
    const double k = 1 / std::sqrt(1 + r * r);
    const double w0 = n0 > n1 ? r * k : k;
    const double w1 = n1 > n0 ? r * k : k;
    // A component that would pass its target stays in place.
    auto step = [&](float e, double w, double n) {
        const float d = static_cast<float>(args.ga * w * e / n * f);
        return std::fabs(d) > std::fabs(e) ? 0.0f : d;
    };
    out.reset(cur.x0 + step(ex0, w0, n0), cur.y0 + step(ey0, w0, n0), cur.x1 + step(ex1, w1, n1),
              cur.y1 + step(ey1, w1, n1));
    return out;
}

std::vector<float> AutoFramingController::filtered(const std::vector<float>& ref,
                                                   const AutoFramingControlArgs& args) {
    // The corner filters run only when skip_ctx_roi_filter is true. The first filtered call after
    // a reset seeds the filters and returns its reference unchanged; later calls return the
    // filtered corners as {side, cx, cy}.
    if (!args.skip_ctx_roi_filter) return ref;
    const auto b = square(ref[0], ref[1], ref[2]);
    if (!context_tracker) {
        context_tracker = std::make_shared<ContextRoiTracker>(b.x0, b.y0, b.x1, b.y1);
        return ref;
    }
    const auto c = context_tracker->update(b.x0, b.y0, b.x1, b.y1, args.ctx_roi_filter_factor);
    return {std::sqrt((c[2] - c[0]) * (c[3] - c[1])), (c[0] + c[2]) / 2, (c[1] + c[3]) / 2};
}

BoundBox<float> AutoFramingController::tracking(const std::vector<BoundBox<float>>& boxes,
                                                const AutoFramingCtrlParam& p,
                                                const AutoFramingControlArgs& args, int64_t frame_us) {
    auto ref = computeContextRoiRef(boxes, p);
    // A jump takes the unfiltered reference at once and leaves the filters, the moving flag and
    // the move clock untouched.
    if (p.jump_to_ref) {
        std::lock_guard<std::recursive_mutex> lock(roi_mutex);
        roi = square(ref[0], ref[1], ref[2]);
        return roi;
    }
    ref = filtered(ref, args);
    do_move(move(ref[0], ref[1], ref[2], args), frame_us);
    std::lock_guard<std::recursive_mutex> lock(roi_mutex);
    // roi_mutex is recursive, so control can take it again through window_size while it is held
    // here.
    if (moving) roi = control(ref[0], ref[1], ref[2], args, frame_us);
    return roi;
}

BoundBox<float> AutoFramingController::tracking(const BoundBox<float>& box, const AutoFramingCtrlParam& p,
                                                const AutoFramingControlArgs& args, int64_t frame_us) {
    return tracking(std::vector<BoundBox<float>>{box}, p, args, frame_us);
}

// Null traces are skipped. Moving when any trace moves. The filtered reference updates the corner
// filters, but `roi` and the moving flag are left as they are.
std::pair<BoundBox<float>, bool> AutoFramingController::group_reference(
    const std::vector<std::shared_ptr<TargetTrace>>& traces, const AutoFramingCtrlParam& p,
    const AutoFramingControlArgs& args) {
    std::vector<BoundBox<float>> boxes;
    boxes.reserve(traces.size());
    bool any_moving = false;
    for (const auto& t : traces) {
        if (!t) continue;
        boxes.push_back(t->latest_box());
        any_moving = any_moving || t->is_moving();
    }
    const auto ref = filtered(computeContextRoiRef(boxes, p), args);
    return {square(ref[0], ref[1], ref[2]), any_moving};
}

BoundBox<float> AutoFramingController::tracking(const std::vector<std::shared_ptr<TargetTrace>>& traces,
                                                const AutoFramingCtrlParam& p,
                                                const AutoFramingControlArgs& args) {
    const auto ref = group_reference(traces, p, args);
    // The camera receives the reference; the window returned is the one already stored.
    Camera::Instance()->send_gv_roi_ref(ref.first, ref.second);
    return get_roi();
}
