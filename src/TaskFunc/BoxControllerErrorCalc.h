#pragma once

#include <memory>

#include "TaskFunc/ControllerFunc.h"

// Turns a target box into a control error by centring it, plus the desired
// offset, in the current view. Runs on the calling task's thread; each task
// keeps one per orientation.
class BoxControllerErrorCalc {
public:
    explicit BoxControllerErrorCalc(bool landscape);

    // Box error with the asymmetric offset compensation and the gimbal-limit
    // gains of the input.
    CtrlOutput run(const BoxCtrlInput& in);
    // Plain box error of the target in the view; keeps the scale in
    // `last_scale`.
    CtrlOutput run(const ComCtrlInput& in);
    // Error and scale from the target's head trace (the auto-framing task's
    // traces); without one, the gimbal speed controller's last scale and the
    // body box error, with `scale_valid` 0.
    CtrlOutput run_with_head(const ComCtrlInput& in);

    const bool landscape;
    const std::shared_ptr<ControllerArgs> args;
    // The scale of the last ComCtrlInput run that measured one.
    float last_scale = 0;
};

// Smooths a vertical range (ymin, ymax) with two scalar Kalman filters.
class PartTracker {
public:
    PartTracker() : PartTracker(0.0f, 1.0f) {}
    PartTracker(float ymin, float ymax);

    void update(float ymin, float ymax);

    std::shared_ptr<KLFScalar> ymin_filter;
    std::shared_ptr<KLFScalar> ymax_filter;
    float ymin;
    float ymax;
    float ymin_noise;  // "Part_tracker_ymin_noise", measurement noise relative to Q
    float ymax_noise;  // "Part_tracker_ymax_noise", measurement noise relative to Q
};
