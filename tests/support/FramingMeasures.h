#pragma once

// What a user sees of the camera following a subject, measured on the device
// simulator's per-frame trace (one JSON line per frame: time, gimbal pose,
// zoom, the camera's view box and every subject's box in the picture).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelo_core/BoundBox.h"

namespace closedloop {

struct TracedSubject {
    int id = 0;
    BoundBox<float> box;  // normalised to the whole picture
};

struct TracedFrame {
    uint64_t seq = 0;
    int64_t timeUs = 0;  // scene time
    double pan = 0, pitch = 0, zoom = 1;
    BoundBox<float> view{0, 0, 1, 1};  // the camera's output window in the picture
    std::vector<TracedSubject> subjects;

    double seconds() const { return static_cast<double>(timeUs) / 1e6; }
    // The subject of `id`, null when it is not in the picture.
    const TracedSubject* subject(int id) const;
};

// One trace line; nullopt when it is not one (a half-written last line).
std::optional<TracedFrame> parse_trace_line(const std::string& line);
// Every complete line of the trace file, in order.
std::vector<TracedFrame> read_trace(const std::string& path);

// The subject's box centre in the view, as a fraction of the view's width
// (0 its left edge, 1 its right edge); nullopt when the subject is not in
// the picture.
std::optional<double> centre_in_view(const TracedFrame& frame, int subjectId);
// Whether the subject's centre lies inside the view.
bool in_view(const TracedFrame& frame, int subjectId);

// Framing error: |subject box centre x - (0.5 + offsetX)| in the view, as a
// fraction of its width; `offsetX` is the human controller item's offset_x,
// the place the controller steers the subject to. Nullopt when the subject
// is not in the picture.
std::optional<double> framing_error(const TracedFrame& frame, int subjectId, double offsetX);

// The error below which a view counts as settled.
constexpr double kSettledError = 0.1;

// Settle time: seconds from `stepAt` until the framing error stays below
// `threshold` up to the end of `frames` (or up to `until`, exclusive);
// nullopt when it never does (or the subject leaves the picture at the end).
std::optional<double> settle_time(const std::vector<TracedFrame>& frames, int subjectId, double offsetX,
                                  double stepAt, double until = 1e300, double threshold = kSettledError);

// Pan speeds whose magnitude is below this (degrees per second) count as at
// rest and neither start nor end a reversal.
constexpr double kRestSpeedDegPerS = 0.5;

// Hunting: pan speed reversals per 10 s of scene time in [from, to), the
// speed taken between consecutive frames. A reversal is a change of the
// speed's sign between two moves faster than `restSpeed`, however long the
// rest between them.
double hunting(const std::vector<TracedFrame>& frames, double from, double to,
               double restSpeed = kRestSpeedDegPerS);

// Summary figures of a series (mean and the 95th percentile, nearest rank).
struct Spread {
    size_t count = 0;
    double mean = 0;
    double p95 = 0;
    double max = 0;
};
Spread spread(std::vector<double> values);

}  // namespace closedloop
