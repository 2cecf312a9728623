/*
 * Follows a target by moving and resizing a normalised crop window instead of turning the gimbal.
 * Each run_once step takes a CtrlOutput from a composition or box error calculator of the input's
 * orientation. It passes that record through a CropControllerFilter: Kalman steps, dead bands with
 * hysteresis and gains. The resulting changes are applied to the shared CropInfo, which is then
 * clamped to the frame. The tunables come from one of three prefixed key sets chosen by scale mode
 * and shared by both orientations' filters.
 */
#include "TaskFunc/CropController.h"

#include <glog/logging.h>

#include <cmath>
#include <string>
#include <tuple>

#include "Settings/ControllerOption.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/ParamStore.h"

namespace {

// With no frame reader yet, landscape is assumed.
bool crop_landscape_now() {
    const auto reader = singleton_FrameReader();
    return reader ? reader->is_landscape() : true;
}

}  // namespace

// Each key is the prefix followed by the field name, for example "CropCtrl_MS_dx_gain"; the stored
// double is narrowed to float.
std::shared_ptr<CropControllerArgs> make_CropControllerArgs(const ParamStore& store, const char* prefix) {
    const std::string p(prefix);
    auto f32 = [&](const char* key) { return static_cast<float>(store.fetch_single(p + key, 0.0)); };
    auto a = std::make_shared<CropControllerArgs>();
    a->dx_klf_noise = f32("dx_klf_noise");
    a->dy_klf_noise = f32("dy_klf_noise");
    a->dx_thgap_min = f32("dx_thgap_min");
    a->dx_thgap_max = f32("dx_thgap_max");
    a->dy_thgap_min = f32("dy_thgap_min");
    a->dy_thgap_max = f32("dy_thgap_max");
    a->dx_gain = f32("dx_gain");
    a->dy_gain = f32("dy_gain");
    a->dxdy_klf_noise = f32("dxdy_klf_noise");
    a->scale_klf_noise = f32("scale_klf_noise");
    a->scale_th_min = f32("scale_th_min");
    a->scale_th_max = f32("scale_th_max");
    a->scale_gain = f32("scale_gain");
    return a;
}

// Both orientations come from the landscape store.
#define CROP_FAMILY(NAME, PREFIX)                                                              \
    std::shared_ptr<CropControllerArgs> NAME(bool landscape) {                                 \
        static const auto land = make_CropControllerArgs(*singleton_ParamStore(true), PREFIX); \
        static const auto port = make_CropControllerArgs(*singleton_ParamStore(true), PREFIX); \
        return landscape ? land : port;                                                        \
    }                                                                                          \
    std::shared_ptr<CropControllerArgs> NAME() {                                               \
        return NAME(crop_landscape_now());                                                     \
    }

// Each family's two records are function-local statics, built on the first call of either form and
// never reloaded.
CROP_FAMILY(singleton_CropControllerArgs_ls, "CropCtrl_LS_")
CROP_FAMILY(singleton_CropControllerArgs_ms, "CropCtrl_MS_")
CROP_FAMILY(singleton_CropControllerArgs_st, "CropCtrl_ST_")
#undef CROP_FAMILY

float __satu(float v, float lo, float hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// With b = 0.1, 0.03 becomes 0.1, -0.03 becomes -0.1 and -0.2 stays -0.2.
float __satu_bi(float v, float b) {
    if (v > 0) return v < b ? b : v;
    if (v < 0) return v > -b ? -b : v;
    return 0.0f;
}

void cropinfo_correct_by_alpha(CropInfo& info) {
    // A window of size alpha centred at cx spans cx ± alpha/2, so lo is alpha/2 and hi is 1 -
    // alpha/2; with alpha 0.5 the centre is held in [0.25, 0.75], and with alpha 1 it is pinned at
    // 0.5.
    const float lo = 0.5f - (1 - info.alpha) / 2;
    const float hi = 0.5f + (1 - info.alpha) / 2;
    info.cx = __satu(info.cx, lo, hi);
    info.cy = __satu(info.cy, lo, hi);
}

CropControllerFilter::CropControllerFilter(bool landscape_, std::shared_ptr<CropControllerArgs> args_)
    : landscape(landscape_), args(std::move(args_)) {}

CropFilterOutput CropControllerFilter::run(const CtrlOutput& out, const ScaleRef& sref) {
    const auto& a = *args;
    // The errors are negated, so a target left of (or above) its place gives a negative dx (dy),
    // moving the window centre left (up).
    const float fx = get_filter_val(klf_x, a.dx_klf_noise, -out.ex);
    const float fy = get_filter_val(klf_y, a.dy_klf_noise, -out.ey);
    // The scale filter is stepped even when the scale was not measured.
    const float fs = get_filter_val(klf_scale, a.scale_klf_noise, out.scale);
    const float gx = th_controller(inside_x, a.dx_thgap_min, a.dx_thgap_max, fx).first;
    const float gy = th_controller(inside_y, a.dy_thgap_min, a.dy_thgap_max, fy).first;
    CropFilterOutput r;
    std::tie(r.dx, r.dy) =
        get_filter_val_of_point(klf_point, a.dxdy_klf_noise, gx * a.dx_gain, gy * a.dy_gain);
    if (out.scale_valid) {
        // With a reference of 0.4, scale_th_min 0.1 and scale_th_max 0.2, alpha is held while |fs
        // - 0.4| is inside 0.04, then while it stays inside 0.08.
        const float gs = th_controller(inside_scale, sref.lower, sref.upper, fs - sref.ref).first;
        r.dscale = gs * a.scale_gain;
    } else {
        // An unmeasured scale holds the window size, and marking the band as entered means the
        // next measured step is judged against the wider upper gap.
        inside_scale = true;
        r.dscale = 0;
    }
    r.inside_x = inside_x;
    r.inside_y = inside_y;
    r.inside_scale = inside_scale;
    return r;
}

void CropControllerFilter::reset() {
    klf_x.reset();
    klf_y.reset();
    klf_scale.reset();
    klf_point.reset();
    // The dead bands restart closed, with their narrower lower gaps.
    inside_x = inside_y = inside_scale = false;
}

CropController::CropController(ZoomController::ZoomControllerType type_, int scale_mode_,
                               bool use_composition_, const DetectionsCallback& callback)
    : use_composition(use_composition_), type(type_), scale_mode(scale_mode_) {
    com_ls = std::make_shared<ComControllerErrorCalc>(true, callback);
    com_pt = std::make_shared<ComControllerErrorCalc>(false, callback);
    box_ls = std::make_shared<BoxControllerErrorCalc>(true);
    box_pt = std::make_shared<BoxControllerErrorCalc>(false);
    // Every mode uses the landscape-keyed record, and the two filters share it.
    switch (scale_mode) {
        case 0:
            args = singleton_CropControllerArgs_ls(true);
            break;
        case 2:
            args = singleton_CropControllerArgs_ms(true);
            break;
        case 4:
            args = singleton_CropControllerArgs_st(true);
            break;
        default:
            LOG(FATAL) << "invalid mode: " << scale_mode;
    }
    filter_ls = std::make_shared<CropControllerFilter>(true, args);
    filter_pt = std::make_shared<CropControllerFilter>(false, args);
}

ScaleRef CropController::get_scale_ref() const {
    ScaleRef s;
    if (type == ZoomController::HUMAN) {
        // Any type other than HUMAN and ANIMAL uses the generic-object factor.
        s.ref = GetScaleFactor4AzHuman(scale_mode);
    } else if (type == ZoomController::ANIMAL) {
        s.ref = GetScaleFactor4AzAnimal(scale_mode);
    } else {
        s.ref = GetScaleFactor4AzGot(scale_mode);
    }
    s.lower = s.ref * args->scale_th_min;
    s.upper = s.ref * args->scale_th_max;
    return s;
}

void CropController::run_once(const ComCtrlInput& in) {
    const bool land = in.landscape;
    CtrlOutput out;
    if (use_composition) {
        out = (land ? com_ls : com_pt)->run(in, false);
    } else if (type == ZoomController::HUMAN) {
        out = (land ? box_ls : box_pt)->run_with_head(in);
    } else {
        out = (land ? box_ls : box_pt)->run(in);
    }
    const auto r = (land ? filter_ls : filter_pt)->run(out, get_scale_ref());
    // The point filter can still carry a remainder while a band holds, so these guards keep the
    // held quantity still.
    if (!r.inside_x) crop.cx += r.dx;
    if (!r.inside_y) crop.cy += r.dy;
    if (!r.inside_scale) crop.alpha += r.dscale;
    // Alpha is clamped before the centre correction because the allowed centre range depends on
    // it: with cx 0.9 and alpha 0.4, cx becomes 0.8.
    if (crop.alpha < 0.25f) crop.alpha = 0.25f;
    if (crop.alpha > 1.0f) crop.alpha = 1.0f;
    cropinfo_correct_by_alpha(crop);
}

void CropController::reset() {
    // The window returns to the full, centred frame. The box calculators only forget their last
    // scale.
    crop = CropInfo{};
    com_ls->reset();
    com_pt->reset();
    box_ls->last_scale = 0;
    box_pt->last_scale = 0;
    filter_ls->reset();
    filter_pt->reset();
}
