#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TaskFunc/BoxControllerErrorCalc.h"
#include "TaskFunc/ComControllerErrorCalc.h"
#include "TaskFunc/ControllerFunc.h"
#include "TaskFunc/ZoomController.h"

// A crop window normalised to the frame: centre and size (the same share of
// the frame's width and height).
struct CropInfo {
    float cx = 0.5f;
    float cy = 0.5f;
    float alpha = 1.0f;
};

// The target's reference scale in the crop and its dead-band gaps.
struct ScaleRef {
    float ref = 0;
    float lower = 0;  // ref * scale_th_min
    float upper = 0;  // ref * scale_th_max
};

// One filter step: proposed changes and whether each quantity is held.
struct CropFilterOutput {
    float dx = 0, dy = 0, dscale = 0;
    bool inside_x = false, inside_y = false, inside_scale = false;
};

// Tunables of the crop controller; field names are the keys without their
// prefix ("CropCtrl_LS_", "CropCtrl_MS_", "CropCtrl_ST_").
struct CropControllerArgs {
    float dx_klf_noise = 0;  // noise of the horizontal error filter
    float dy_klf_noise = 0;  // noise of the vertical error filter
    float dx_thgap_min = 0;  // horizontal dead band, lower and upper gap
    float dx_thgap_max = 0;
    float dy_thgap_min = 0;  // vertical dead band, lower and upper gap
    float dy_thgap_max = 0;
    float dx_gain = 0;  // gains on the dead-band outputs
    float dy_gain = 0;
    float dxdy_klf_noise = 0;  // noise of the final point filter
    float scale_klf_noise = 0;
    float scale_th_min = 0;  // scale gaps as factors of the reference scale
    float scale_th_max = 0;
    float scale_gain = 0;
};

std::shared_ptr<CropControllerArgs> make_CropControllerArgs(const class ParamStore& store,
                                                            const char* prefix);
// The sets of scale modes 0, 2 and 4; both orientations read the landscape store.
std::shared_ptr<CropControllerArgs> singleton_CropControllerArgs_ls(bool landscape);
std::shared_ptr<CropControllerArgs> singleton_CropControllerArgs_ls();
std::shared_ptr<CropControllerArgs> singleton_CropControllerArgs_ms(bool landscape);
std::shared_ptr<CropControllerArgs> singleton_CropControllerArgs_ms();
std::shared_ptr<CropControllerArgs> singleton_CropControllerArgs_st(bool landscape);
std::shared_ptr<CropControllerArgs> singleton_CropControllerArgs_st();

// v clamped into [lo, hi]; not-a-number passes unchanged.
float __satu(float v, float lo, float hi);
// A non-zero v pushed out to at least |b|, keeping its sign; 0 for 0 and NaN.
float __satu_bi(float v, float b);
// Moves the centre so that the window lies inside the frame.
void cropinfo_correct_by_alpha(CropInfo& info);

// The filter stage of the crop window: the gimbal path's Kalman steps and
// dead bands, with a dead band on the scale around its reference.
class CropControllerFilter {
public:
    CropControllerFilter(bool landscape, std::shared_ptr<CropControllerArgs> args);

    CropFilterOutput run(const CtrlOutput& out, const ScaleRef& sref);
    static std::pair<float, float> th_controller(bool& inside, float lower, float upper, float v) {
        return ControllerGainAndFilter::th_controller(inside, lower, upper, v);
    }
    static float get_filter_val(std::shared_ptr<KLFScalar>& f, float noise, float z) {
        return ControllerGainAndFilter::get_filter_val(f, noise, z);
    }
    static std::pair<float, float> get_filter_val_of_point(std::shared_ptr<KLFPoint>& f, float noise,
                                                           float zx, float zy) {
        return ControllerGainAndFilter::get_filter_val_of_point(f, noise, zx, zy);
    }
    // Filters restart from their next value; dead bands open.
    void reset();

    const bool landscape;
    std::shared_ptr<KLFScalar> klf_x, klf_y, klf_scale, klf_distance;
    std::shared_ptr<KLFPoint> klf_point;
    bool inside_x = false, inside_y = false, inside_scale = false;
    std::shared_ptr<CropControllerArgs> args;
};

// Follows a target with a crop window instead of the gimbal. For one caller
// thread; no lock.
class CropController {
public:
    using DetectionsCallback = ComControllerErrorCalc::DetectionsObserver;

    // Dies on a scale mode other than 0, 2 and 4.
    CropController(ZoomController::ZoomControllerType type, int scale_mode, bool use_composition,
                   const DetectionsCallback& callback);

    void run_once(const ComCtrlInput& in);
    void reset();
    ScaleRef get_scale_ref() const;

    const bool use_composition;
    const ZoomController::ZoomControllerType type;
    const int32_t scale_mode;
    CropInfo crop;
    std::shared_ptr<ComControllerErrorCalc> com_ls, com_pt;
    std::shared_ptr<BoxControllerErrorCalc> box_ls, box_pt;
    std::shared_ptr<CropControllerFilter> filter_ls, filter_pt;
    std::shared_ptr<CropControllerArgs> args;
};
