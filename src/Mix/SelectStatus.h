#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>

#include "Proto/DataShared.pb.h"

// Whether a target selection is in progress and by which means it was
// started. Written by the interactive selections on whichever thread runs
// them; readers poll it or block until the flag takes a wanted value.
class SelectStatus {
public:
    using Ptr = std::shared_ptr<SelectStatus>;

    struct Status {
        datashared::SelectTarget_Mode mode = datashared::SelectTarget::SELECTION_APP_PICK;
        bool selecting = false;
    };

    SelectStatus();
    ~SelectStatus();
    SelectStatus(const SelectStatus&) = delete;
    SelectStatus& operator=(const SelectStatus&) = delete;

    // Every write wakes all waiters, also one that changes nothing. A failure
    // to lock is thrown as std::system_error.
    void set(datashared::SelectTarget_Mode mode, bool selecting);
    void set(bool selecting);
    Status get() const;
    // Blocks (without time-out) until the flag equals `selecting`; returns
    // the record as it was at that moment.
    Status wait_until(bool selecting) const;

private:
    void lock() const;
    void notify();

    mutable pthread_mutex_t mutex_;
    // Created on the monotonic clock, so that a change of the wall clock
    // cannot disturb a timed wait.
    mutable pthread_cond_t cond_;
    clockid_t clockId_ = CLOCK_MONOTONIC;
    Status status_;
    mutable std::atomic<bool> changed_{false};
};

SelectStatus::Ptr singleton_SelectStatus();

namespace commif::selection {
// The selecting flag, whatever the mode.
bool is_busy();
// Whether a selection by the app (tap, point, explicit start) is running.
bool is_app_picking();
// Clears all targets and raises the flag for a selection by the app.
int select_start();
// Lowers the flag; the mode and the targets stay.
int select_stop();
}  // namespace commif::selection
