#include "TaskFunc/AutoFraming.h"

void AutoFramingController::reset(const BoundBox<float>& box) {
    std::lock_guard<std::recursive_mutex> lock(roi_mutex);
    roi = box;
}

BoundBox<float> AutoFramingController::get_roi() const {
    std::lock_guard<std::recursive_mutex> lock(roi_mutex);
    return roi;
}
