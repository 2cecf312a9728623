/*
 * Drives the camera's optical zoom so that the measured subject scale nears a reference. Each
 * frame, run() reloads the reference from this kind's controller option and starts a zoom when the
 * scale leaves the band [lo, hi]. Once started, step() decides every frame and its result becomes
 * `running`. step() sends every camera command through the Camera singleton: zoom in towards the
 * zoom status's range, zoom out towards 1.0, or stop.
 */
#include "TaskFunc/ZoomController.h"

#include <glog/logging.h>

#include <cmath>

#include "Device/Camera.h"
#include "Settings/AiOptions.h"
#include "Settings/ControllerOption.h"

ZoomController::ZoomController(ZoomControllerType t) : type(t) {
    set_scale_ref(2);
}

// HUMAN and ANIMAL have their own reference functions; GOT and any other type value use the Got
// one.
void ZoomController::set_scale_ref(int mode) {
    float r = 0.0f;
    switch (type) {
        case HUMAN:
            r = GetScaleFactor4AzHuman(mode);
            break;
        case ANIMAL:
            r = GetScaleFactor4AzAnimal(mode);
            break;
        default:
            r = GetScaleFactor4AzGot(mode);
            break;
    }
    set_scale_ref(mode, r, -1, -1, -1);
}

// Example for mode 2 with r = 0.3: lo = 0.255, hi = 0.345, th = 0.015. The four values are
// separate atomics, so a reader between the stores can see the new ref with the old band.
void ZoomController::set_scale_ref(int mode, const float& r, float l, float h, float t) {
    ref.store(r);
    const double dr = r;
    if (l < 0) {
        if (mode == 2) {
            l = static_cast<float>(0.85 * dr);
        } else if (mode == 3) {
            l = 0.75f * r;
        } else {
            l = static_cast<float>(0.8 * dr);
        }
    }
    if (h < 0) {
        if (mode == 2) {
            h = static_cast<float>(1.15 * dr);
        } else if (mode == 3) {
            h = 1.25f * r;
        } else {
            h = static_cast<float>(1.2 * dr);
        }
    }
    if (t < 0) t = mode == 3 ? 0.05f * r : static_cast<float>(0.05 * dr);
    lo.store(l);
    hi.store(h);
    th.store(t);
}

bool ZoomController::step(float scale, float ratio) {
    Camera* camera = Camera::Instance();
    const float d = ref.load() - scale;
    // With ref 0.3 and th 0.015, any scale from 0.285 to 0.315 stops the zoom.
    if (std::fabs(d) <= th.load()) {
        camera->stopZoom(false);
        return false;
    }
    // A positive d means the subject is smaller than the reference, so zoom in, but not within
    // 0.02 of max_ratio (above 3.98 with the default 4.0).
    if (d > 0) {
        if (static_cast<double>(ratio) > static_cast<double>(max_ratio.load()) - 0.02) {
            camera->stopZoom(false);
            return false;
        }
        camera->setZoomRatio(zoom_speed.load(), camera->get_zoomStatus().range, false);
        return true;
    }
    // The subject is too large: zoom out towards 1.0 unless the ratio is already below 1.02.
    if (ratio >= 1.02f) {
        camera->setZoomRatio(zoom_speed.load(), 1.0f, false);
        return true;
    }
    camera->stopZoom(false);
    return false;
}

void ZoomController::stop() {
    // Sends no forced stop when no zoom runs, so repeated calls cost nothing.
    if (!running.load()) return;
    Camera::Instance()->stopZoom(true);
    running.store(false);
}

void ZoomController::run(float scale) {
    const auto option = AiOptions::Instance().controller_option->get();
    const AiControllerItemData& item = type == HUMAN    ? option.human_controller
                                       : type == ANIMAL ? option.animal_controller
                                                        : option.got_controller;
    set_scale_ref(item.auto_zoom_scale);
    const float ratio = Camera::Instance()->get_zoomStatus().ratio;
    // The band only starts a zoom; a running zoom goes on even after the scale comes back inside
    // [lo, hi].
    if (!running.load() && (scale < lo.load() || scale > hi.load())) running.store(true);
    if (running.load()) {
        LOG(WARNING) << "AutoZoom: ratio=" << ratio << ", scale=" << scale << ", ref=" << ref.load()
                     << ", min/max=" << lo.load() << "/" << hi.load() << ", th=" << th.load();
        running.store(step(scale, ratio));
    }
    // Logged on every call that ends not running, including calls where no zoom ran.
    if (!running.load()) LOG(WARNING) << "Auto Zoom Stopped.";
}
