#pragma once

#include <cstdint>

// A stopwatch on the frames' own time stamps (microseconds of camera time)
// instead of the time source: it moves from one frame to the next by the
// camera's clock. In real time the camera's time stamps follow the real clock
// and so does the stopwatch; in lock-step, where frames come when the service
// is done rather than when the wall clock says, it still counts exactly the
// frames' time, so a ramp or a time-out reads the same on every run.
//
// Not locked: its owner serialises the calls.
class FrameStopwatch {
public:
    // Starts at the frame of time `frameUs`.
    void reset(int64_t frameUs) {
        startUs_ = frameUs;
        pending_ = false;
    }
    // Starts at the next frame the stopwatch is read on: a restart from
    // outside the frame path (a command, a work-mode change) has no frame of
    // its own. A new stopwatch starts so as well.
    void reset_at_next_frame() { pending_ = true; }

    // Seconds from the start to the frame of time `frameUs`; never below 0.
    double elapsed_s(int64_t frameUs) const {
        if (pending_) {
            startUs_ = frameUs;
            pending_ = false;
        }
        return frameUs > startUs_ ? static_cast<double>(frameUs - startUs_) / 1e6 : 0.0;
    }
    double elapsed_ms(int64_t frameUs) const { return elapsed_s(frameUs) * 1e3; }

private:
    // A pending start is taken by the first read, which is why they change
    // on a const read.
    mutable int64_t startUs_ = 0;
    mutable bool pending_ = true;
};
