/*
 * Holds the controller's shared tunables and the filtering stages its outputs pass through.
 * ControllerArgs reads its fields from a ParamStore, and get_ControllerArgs hands out one record
 * per orientation for the life of the process. ControllerGainAndFilter turns a raw CtrlOutput into
 * a command in several steps. It applies scalar Kalman filters, feeds the tracking or hand-tracker
 * GainAdapter, applies a hysteresis dead zone and the gains, and finishes with a second-order
 * point filter. GainAdapterUnit keeps a window of filtered errors under a mutex and publishes an
 * atomic gain.
 */
#include "TaskFunc/ControllerFunc.h"

#include <glog/logging.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>

#include "kelo_core/Installed.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/ParamStore.h"

// ---- tunables ---------------------------------------------------------------

int32_t tunable_int(double v) {
    // NaN becomes 0, out-of-range values saturate, and the rest truncate toward zero: 3e9 gives
    // INT32_MAX, 2.9 gives 2 and -2.9 gives -2.
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool tunable_bool(double v) {
    // Because of truncation, 0.9 reads as false and 1.0 as true.
    return tunable_int(v) > 0;
}

namespace {

float fetchFloat(const ParamStore& store, const char* key) {
    // A missing key reads as 0.0.
    return static_cast<float>(store.fetch_single(key, 0.0));
}

int32_t fetchInt(const ParamStore& store, const char* key) {
    return tunable_int(store.fetch_single(key, 0.0));
}

}  // namespace

ControllerArgs::ControllerArgs(const ParamStore& s)
    : scaleThreshold(fetchFloat(s, "Com_ScoreMap_Scale_Threshold")),
      scaleOrder(fetchInt(s, "Com_Scale_Order")),
      occuWeight(fetchFloat(s, "Com_Occlusion_Weight")),
      minActivePoints(fetchInt(s, "Com_VPoints_Min")),
      neglect4SmallBox(fetchFloat(s, "Com_SmallBoxNeglect")),
      area2PointsSkew(fetchFloat(s, "Com_Area_Skew")),
      scaleComputeMode(fetchInt(s, "Com_Scale_Cal_Mode")),
      scaleComputeRange(fetchInt(s, "Com_Scale_Statistics_Range")),
      KLF_Noise_X(fetchFloat(s, "Com_Dx_KLF_Noise")),
      KLF_Noise_Y(fetchFloat(s, "Com_Dy_KLF_Noise")),
      KLF_Noise_S(fetchFloat(s, "Com_Scale_KLF_Noise")),
      THY_GAP_X_Lower(fetchFloat(s, "Com_DxThyGap_Min")),
      THY_GAP_X_Upper(fetchFloat(s, "Com_DxThyGap_Max")),
      THY_GAP_Y_Lower(fetchFloat(s, "Com_DyThyGap_Min")),
      THY_GAP_Y_Upper(fetchFloat(s, "Com_DyThyGap_Max")),
      Gain_X(fetchFloat(s, "Com_Gain_Dx")),
      Gain_Y(fetchFloat(s, "Com_Gain_Dy")),
      KLF_FINAL_Noise_XY(fetchFloat(s, "Com_DxDy_KLF_Noise")),
      y_trim_bias_scale_th(fetchFloat(s, "YTrim_scale_th")),
      y_trim_bias_scale_skew(fetchFloat(s, "YTrim_bias_scale_skew")),
      y_trim_bias_far(fetchFloat(s, "YTrim_bias_far")),
      y_trim_bias_near(fetchFloat(s, "YTrim_bias_near")),
      motion_speed_level(fetchInt(s, "Motion_speed_level")),
      gimbal_min_speed(fetchFloat(s, "Gimbal_min_speed")),
      send_gimbal_packet_when_stable(tunable_bool(s.fetch_single("Send_GimbalPacket_When_Stable", 0.0))) {}

std::string ControllerArgs::print() const {
    std::ostringstream os;
    os << "scaleThreshold: " << scaleThreshold << "\n"
       << "scaleOrder: " << scaleOrder << "\n"
       << "occuWeight: " << occuWeight << "\n"
       << "minActivePoints: " << minActivePoints << "\n"
       << "neglect4SmallBox: " << neglect4SmallBox << "\n"
       << "area2PointsSkew: " << area2PointsSkew << "\n"
       << "scaleComputeMode: " << scaleComputeMode << "\n"
       << "scaleComputeRange: " << scaleComputeRange << "\n"
       << "KLF_Noise_X: " << KLF_Noise_X << "\n"
       << "KLF_Noise_Y: " << KLF_Noise_Y << "\n"
       << "KLF_Noise_S: " << KLF_Noise_S << "\n"
       << "THY_GAP_X_Lower: " << THY_GAP_X_Lower << "\n"
       << "THY_GAP_X_Upper: " << THY_GAP_X_Upper << "\n"
       << "THY_GAP_Y_Lower: " << THY_GAP_Y_Lower << "\n"
       << "THY_GAP_Y_Upper: " << THY_GAP_Y_Upper << "\n"
       << "Gain_X: " << Gain_X << "\n"
       << "Gain_Y: " << Gain_Y << "\n"
       << "KLF_FINAL_Noise_XY: " << KLF_FINAL_Noise_XY << "\n"
       << "y_trim_bias_scale_th: " << y_trim_bias_scale_th << "\n"
       << "y_trim_bias_scale_skew: " << y_trim_bias_scale_skew << "\n"
       << "y_trim_bias_far: " << y_trim_bias_far << "\n"
       << "y_trim_bias_near: " << y_trim_bias_near << "\n"
       << "motion_speed_level: " << motion_speed_level << "\n"
       << "gimbal_min_speed: " << gimbal_min_speed << "\n"
       << "send_gimbal_packet_when_stable: " << (send_gimbal_packet_when_stable ? 1 : 0) << "\n";
    return os.str();
}

std::shared_ptr<ControllerArgs> get_ControllerArgs(bool landscape) {
    // Members of one initialiser: the landscape record is built first,
    // whichever orientation the first caller asks for.
    struct Pair {
        std::shared_ptr<ControllerArgs> landscape;
        std::shared_ptr<ControllerArgs> portrait;
    };
    // Both records are built on the first call with a thread-safe static initialisation and then
    // shared for the life of the process.
    static const Pair records{std::make_shared<ControllerArgs>(*singleton_ParamStore(true)),
                              std::make_shared<ControllerArgs>(*singleton_ParamStore(false))};
    return landscape ? records.landscape : records.portrait;
}

std::shared_ptr<ControllerArgs> singleton_ControllerArgs() {
    return get_ControllerArgs(singleton_FrameReader()->is_landscape());
}

// ---- filters ----------------------------------------------------------------

float KLFScalar::update(float z, float noise) {
    // Q is the process noise and `noise` the measurement noise as a multiple of Q. With P = 1, Q =
    // 1 and noise = 1: Pp = 2 and K = 2/3, so x moves two thirds of the way toward z and P becomes
    // 2/3.
    const float Pp = P + Q;
    const float K = Pp / (Pp + noise * Q);
    x = x + K * (z - x);
    P = (1 - K) * Pp;
    return x;
}

float KLFSecOrder::update(float z, float noise) {
    // A constant-velocity model with step dt in which only the position is measured; the velocity
    // is corrected through the cross-covariance term P10.
    const float xp = x + v * dt;
    const float P00p = P00 + dt * (P01 + P10) + dt * dt * P11 + q;
    const float P01p = P01 + dt * P11;
    const float P10p = P10 + dt * P11;
    const float P11p = P11 + q;
    const float S = P00p + noise * q;
    const float K0 = P00p / S;
    const float K1 = P10p / S;
    const float y = z - xp;
    x = xp + K0 * y;
    v = v + K1 * y;
    P00 = (1 - K0) * P00p;
    P01 = (1 - K0) * P01p;
    P10 = P10p - K1 * P00p;
    P11 = P11p - K1 * P01p;
    return x;
}

// ---- adaptive gain ----------------------------------------------------------

GainAdapterUnit::GainAdapterUnit(int s, float noise, float base, float th, float coeff)
    : samples(s),
      trace_noise(noise),
      base_gain(base),
      offset_th(th),
      offset_gain_coeff(coeff),
      filter(KLFScalar::make(1.0f)) {}

void GainAdapterUnit::update(float e) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t length = windowLength();
    // Trimming to length − 1 before the push leaves at most `length` samples afterwards; for
    // example, a full window of 5 drops its single oldest sample.
    if (window.size() >= length) window.erase(window.begin(), window.begin() + (window.size() - length + 1));
    window.push_back(e);
    float m = 0;
    for (float v : window) m = std::max(m, std::fabs(v));
    float g = base_gain;
    // Above the threshold the gain grows linearly. With base 1, threshold 0.1, coefficient 2 and m
    // = 0.2, g = 1.2 and t = 0.24, capped at 1.
    if (m >= offset_th) g += (m - offset_th) * offset_gain_coeff;
    const float t = std::min(g * m, 1.0f);
    // Until the window fills, the published gain is 1. A negative trace noise publishes t without
    // filtering.
    if (window.size() < length) {
        gain.store(1.0f);
    } else if (trace_noise < 0) {
        gain.store(t);
    } else {
        gain.store(filter->update(t, trace_noise));
    }
}

void GainAdapterUnit::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    gain.store(1.0f);
    window.clear();
    // The fresh filter starts at 1, matching the reset gain.
    filter = KLFScalar::make(1.0f);
}

namespace {

// The keys of one axis of one profile, in the order the unit takes them.
struct AxisKeys {
    const char* samples;
    const char* trace_noise;
    const char* base_gain;
    const char* offset_th;
    const char* offset_gain_coeff;
};

// Indexed as [profile][axis], with the plain keys for profile 0 and the HT keys for profile 1.
constexpr AxisKeys kAdapterKeys[2][2] = {
    {{"GainAdapter_Trace_Samples_X", "GainAdapter_Trace_Noise_X", "GainAdapter_Gain_X",
      "GainAdapter_Offset_ThX", "GainAdapter_Offset_Gain_CoeffX"},
     {"GainAdapter_Trace_Samples_Y", "GainAdapter_Trace_Noise_Y", "GainAdapter_Gain_Y",
      "GainAdapter_Offset_ThY", "GainAdapter_Offset_Gain_CoeffY"}},
    {{"GainAdapter_HT_Trace_Samples_X", "GainAdapter_HT_Trace_Noise_X", "GainAdapter_HT_Gain_X",
      "GainAdapter_HT_Offset_ThX", "GainAdapter_HT_Offset_Gain_CoeffX"},
     {"GainAdapter_HT_Trace_Samples_Y", "GainAdapter_HT_Trace_Noise_Y", "GainAdapter_HT_Gain_Y",
      "GainAdapter_HT_Offset_ThY", "GainAdapter_HT_Offset_Gain_CoeffY"}},
};

std::shared_ptr<GainAdapterUnit> makeUnit(const ParamStore& s, const AxisKeys& k) {
    return std::make_shared<GainAdapterUnit>(fetchInt(s, k.samples), fetchFloat(s, k.trace_noise),
                                             fetchFloat(s, k.base_gain), fetchFloat(s, k.offset_th),
                                             fetchFloat(s, k.offset_gain_coeff));
}

struct AdapterPair {
    std::shared_ptr<GainAdapter> landscape;
    std::shared_ptr<GainAdapter> portrait;
    const std::shared_ptr<GainAdapter>& of(bool l) const { return l ? landscape : portrait; }
};

const AdapterPair& adapters(int profile) {
    static const AdapterPair tracking{std::make_shared<GainAdapter>(true, 0),
                                      std::make_shared<GainAdapter>(false, 0)};
    static const AdapterPair hand{std::make_shared<GainAdapter>(true, 1),
                                  std::make_shared<GainAdapter>(false, 1)};
    // Any profile other than 0 gets the hand-tracker pair.
    return profile == 0 ? tracking : hand;
}

}  // namespace

GainAdapter::GainAdapter(bool landscape, int profile)
    : GainAdapter(*singleton_ParamStore(landscape), profile) {}

GainAdapter::GainAdapter(const ParamStore& store, int profile) {
    // A fatal log stops the process here, so only profiles 0 and 1 reach the table index.
    LOG_IF(FATAL, profile != 0 && profile != 1) << "invalid type for gain adapter: " << profile;
    x = makeUnit(store, kAdapterKeys[profile][0]);
    y = makeUnit(store, kAdapterKeys[profile][1]);
}

std::shared_ptr<GainAdapter> singleton_GainAdapter(bool landscape) {
    return adapters(0).of(landscape);
}

std::shared_ptr<GainAdapter> singleton_GainAdapter() {
    return singleton_GainAdapter(singleton_FrameReader()->is_landscape());
}

std::shared_ptr<GainAdapter> singleton_HandTracker_GainAdapter(bool landscape) {
    return adapters(1).of(landscape);
}

std::shared_ptr<GainAdapter> singleton_HandTracker_GainAdapter() {
    return singleton_HandTracker_GainAdapter(singleton_FrameReader()->is_landscape());
}

// ---- gain and filter stage --------------------------------------------------

ControllerGainAndFilter::ControllerGainAndFilter(bool l, std::shared_ptr<ControllerArgs> a)
    : landscape(l), args(a ? std::move(a) : get_ControllerArgs(l)) {}

float ControllerGainAndFilter::get_filter_val(std::shared_ptr<KLFScalar>& f, float noise, float z) {
    // A negative noise disables filtering. The first sample creates the filter and is returned
    // unchanged.
    if (noise < 0) return z;
    if (!f) {
        f = KLFScalar::make(z);
        return z;
    }
    return f->update(z, noise);
}

std::pair<float, float> ControllerGainAndFilter::get_filter_val_of_point(std::shared_ptr<KLFPoint>& f,
                                                                         float noise, float zx, float zy) {
    if (noise < 0) return {zx, zy};
    if (!f) {
        f = std::make_shared<KLFPoint>(KLFPoint{KLFSecOrder::make(zx), KLFSecOrder::make(zy)});
        return {zx, zy};
    }
    const float x = f->x->update(zx, noise);
    const float y = f->y->update(zy, noise);
    return {x, y};
}

std::pair<float, float> ControllerGainAndFilter::th_controller(bool& inside, float lower, float upper,
                                                               float v) {
    const float a = std::fabs(v);
    float threshold = 0;
    // This is a hysteresis dead zone. With lower 0.05 and upper 0.1, the sequence 0.03, 0.08,
    // 0.12, 0.08 gives outputs of 0, 0, 0.07 and 0.03, because leaving through the upper bound
    // lowers the threshold to 0.05 until the value drops below the lower bound again.
    if (a < lower) {
        inside = true;
        threshold = upper;
    } else if (a > upper) {
        inside = false;
        threshold = lower;
    } else {
        threshold = inside ? upper : lower;
    }
    const float out = a >= threshold ? (a - threshold) * (v > 0 ? 1.0f : -1.0f) : 0.0f;
    return {out, threshold};
}

void ControllerGainAndFilter::run(CtrlOutput& o) {
    // Read once per process from the landscape store, whatever the orientation.
    struct HandFactors {
        float dx;
        float dy;
    };
    static const HandFactors kHand = [] {
        const auto store = singleton_ParamStore(true);
        return HandFactors{fetchFloat(*store, "Com_Gain_Hand_Tracker_Dx_Factor"),
                           fetchFloat(*store, "Com_Gain_Hand_Tracker_Dy_Factor")};
    }();

    const ControllerArgs& a = *args;
    const float fx = get_filter_val(klf_x, a.KLF_Noise_X, o.ex);
    // The vertical error is negated before filtering, so the command's ey has the opposite sign to
    // the input's ey.
    const float fy = get_filter_val(klf_y, a.KLF_Noise_Y, -o.ey);
    const float fs = get_filter_val(klf_scale, a.KLF_Noise_S, o.scale);
    // Distance uses the scale's noise setting.
    o.distance = get_filter_val(klf_distance, a.KLF_Noise_S, o.distance);

    // Gain profiles other than 0 and 1 feed no adapter and skip the hand factors.
    if (o.gain_profile == 0 || o.gain_profile == 1) {
        const auto adapter =
            o.gain_profile == 0 ? singleton_GainAdapter() : singleton_HandTracker_GainAdapter();
        adapter->x->update(fx);
        adapter->y->update(fy);
    }

    const float gx = th_controller(inside_x, a.THY_GAP_X_Lower, a.THY_GAP_X_Upper, fx).first;
    const float gy = th_controller(inside_y, a.THY_GAP_Y_Lower, a.THY_GAP_Y_Upper, fy).first;
    float l = gx * a.Gain_X;
    float m = gy * a.Gain_Y;
    if (o.gain_profile == 1) {
        l *= kHand.dx;
        m *= kHand.dy;
    }
    const auto point = get_filter_val_of_point(klf_point, a.KLF_FINAL_Noise_XY, l, m);
    o.ex = point.first;
    o.ey = point.second;
    o.scale = fs;
}

void ControllerGainAndFilter::reset() {
    // Cleared filters are rebuilt and seeded from the next sample, and both dead zones restart
    // outside.
    klf_x.reset();
    klf_y.reset();
    klf_scale.reset();
    klf_point.reset();
    inside_x = false;
    inside_y = false;
}

// ---- box calculator's scale record ------------------------------------------

TargetScaleCoeffTracker* TargetScaleCoeffTracker::Instance() {
    // The instance is created on first use and lives for the rest of the process.
    static const std::shared_ptr<TargetScaleCoeffTracker> instance(
        new TargetScaleCoeffTracker());  // private constructor
    return instance.get();
}

void TargetScaleCoeffTracker::reset() {
    active.store(false);
    coeff.store(3.0f);
    factor.store(1.0f);
    // An atomic store lets concurrent readers see either the old pointer or the empty one, never a
    // torn value.
    std::atomic_store(&filter, std::shared_ptr<void>());
}

// ---- the controller task's switch ---------------------------------------------

namespace {
Installed<ControllerTaskSwitch>& taskSwitch() {
    static Installed<ControllerTaskSwitch> installed;
    return installed;
}
}  // namespace

void set_controller_task_switch(ControllerTaskSwitch hooks) {
    taskSwitch().set(std::move(hooks));
}

std::shared_ptr<const ControllerTaskSwitch> controller_task_switch() {
    return taskSwitch().get();
}
