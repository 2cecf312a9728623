#pragma once

#include <cstdint>

#include "kelo_core/BoundBox.h"

// Choosing the target to follow, and what follows a change or loss of the
// target. Every operation runs on its caller's thread and takes no lock of
// its own. Coordinates are normalised to the picture.
namespace commif {
namespace selection {

// Result codes of the choosing operations.
constexpr int kSelectOk = 0;
// The point is outside the picture, or nothing lies under it.
constexpr int kSelectNoHit = 1;
// The box given to select_by_bbox is not a valid box.
constexpr int kSelectBadBox = 2;
// No subject found to select.
constexpr int kSelectFailed = 3;

// A point on a current target deletes every target (0). Otherwise every
// target is deleted and the detection of `detType` under the point becomes
// the only target (0), or none is left (1).
int select_by_point(float x, float y, uint64_t detType);
// The same over the detections of every class with a subject kind.
int select_by_point(float x, float y);
// The same over the single classes of the union `detTypes`: the hit of the
// highest detection score wins.
int select_class_by_point(float x, float y, uint64_t detTypes);
// A tap by the app (status raised while it runs). On a target: that target is
// cancelled when `cancelOnHit`, 0 either way. On a human detection: it is
// added to the targets (all of them stored anew) or replaces them when
// `replace`, 0. On nothing: all targets are deleted when `clearOnMiss`, 1.
int select_by_tap(float x, float y, bool replace, bool cancelOnHit, bool clearOnMiss);
// A tap on a target deletes it (0); elsewhere 1.
int clear_by_tap(float x, float y);
// The box becomes the only (human) target; 2 for a box that is not valid.
int select_by_bbox(const BoundBox<float>& box);
// A gesture by a living target cancels it; otherwise the human making it
// becomes the only target; 3 when no human matches.
int select_by_hand_pose(const BoundBox<float>& gesture);

// The largest (or most central) current detection of class `detType` (a
// detector type bit, 1 human) becomes the only target. Without one, in the
// region controller mode with automatic selection a target that is not alive
// is made instead. Both successes run action_after_target_change (true) and
// return 0; otherwise the targets stay as they were and the result is 3.
int select_largest(uint64_t detType);
int select_center(uint64_t detType);
// The same across every class with a subject kind, without the fallback.
int select_largest();
int select_center();

// The resets that follow a new target: the controller task (when
// `reset_controller`), the gimbal controller's soft start, the occlusion
// state and the scale-coefficient record.
void action_after_target_change(bool reset_controller);
// What follows a target found again: the same as a change.
void action_after_target_refound(bool reset_controller);
// Resets the target monitor and tilts the gimbal back to its usual pitch.
void action_after_target_lost();

// Replaces the targets by one fake target over (0.1, 0.1, 0.9, 0.9), so that
// a target exists whatever the camera sees. Always 0.
int fake_select();

// A square window of side `size` around (cx, cy), moved only as far as it
// must to lie inside the picture. The selection status is left alone.
BoundBox<float> get_roi_by_point(float cx, float cy, float size);

}  // namespace selection
}  // namespace commif
