#pragma once

#include <mutex>

#include "kelo_core/BoundBox.h"

// Chooses the digital view window that frames a group of subjects. The
// window (`roi`, normalised corners) is read and written only under
// `roi_mutex`; the work modes also set it directly when the group view starts.
class AutoFramingController {
public:
    // Starts with the whole frame.
    AutoFramingController() = default;

    // Takes `box` as the current window.
    void reset(const BoundBox<float>& box);
    BoundBox<float> get_roi() const;

    BoundBox<float> roi{0.0f, 0.0f, 1.0f, 1.0f};
    mutable std::recursive_mutex roi_mutex;
};
