#pragma once

#include <atomic>
#include <cstdint>

// Keeps the followed subject at a reference apparent size by driving the
// camera's optical zoom. One per kind of subject; the controller task holds
// them. Every field is an atomic read one at a time, since the reference is
// changed from other threads (command handlers, the work-mode manager).
//
// The band [lo, hi] starts a zoom and the tolerance th ends it, so a subject
// drifting slowly within the band never triggers one, and a started zoom
// goes on until the scale is within th of the reference.
class ZoomController {
public:
    // Which controller-option item and which reference-scale function apply.
    enum ZoomControllerType : int32_t { HUMAN = 0, ANIMAL = 1, GOT = 2 };

    // Not zooming, maximum ratio 4.0, speed 10, reference of scale mode 2.
    explicit ZoomController(ZoomControllerType type);

    // The reference of shot size `mode` (0 LS, 1 MLS, 2 MS, 3 MCU, 4 CU,
    // 5 BCU) for this controller's kind, with the mode's default band.
    void set_scale_ref(int mode);
    // Stores `ref`; a negative lo, hi or th takes the mode's default.
    void set_scale_ref(int mode, const float& ref, float lo, float hi, float th);

    // One zoom decision at the measured `scale` and the camera's `ratio`:
    // stops within the tolerance or at a zoom limit, else zooms towards the
    // upper ratio (subject too small) or 1.0 (too large). True while zooming.
    bool step(float scale, float ratio);
    // Ends an automatic zoom in progress (a forced stop); nothing otherwise.
    void stop();
    // One frame: the reference follows the controller option's shot size of
    // this kind; a scale outside [lo, hi] starts a zoom, which goes on until
    // step() ends it. Controller task thread.
    void run(float scale);

    // An automatic zoom is in progress.
    std::atomic<bool> running{false};
    const ZoomControllerType type;
    std::atomic<float> max_ratio{4.0f};
    std::atomic<float> ref{0.0f};
    std::atomic<float> lo{0.0f};
    std::atomic<float> hi{0.0f};
    std::atomic<float> th{0.0f};
    std::atomic<int32_t> zoom_speed{10};
};
