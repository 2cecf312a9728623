#include "Mix/SelectStatus.h"

#include <glog/logging.h>

#include <system_error>

#include "Mix/commif.h"

namespace {

// Unlocks on every exit of the scope that locked.
struct Unlock {
    pthread_mutex_t* mutex;
    ~Unlock() { pthread_mutex_unlock(mutex); }
};

}  // namespace

SelectStatus::SelectStatus() {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, clockId_);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
}

SelectStatus::~SelectStatus() {
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

void SelectStatus::lock() const {
    const int rc = pthread_mutex_lock(&mutex_);
    if (rc != 0) throw std::system_error(rc, std::system_category(), "SelectStatus lock");
}

void SelectStatus::notify() {
    changed_.store(true);
    pthread_cond_broadcast(&cond_);
}

void SelectStatus::set(datashared::SelectTarget_Mode mode, bool selecting) {
    {
        lock();
        Unlock unlock{&mutex_};
        status_.mode = mode;
        status_.selecting = selecting;
    }
    notify();
}

void SelectStatus::set(bool selecting) {
    {
        lock();
        Unlock unlock{&mutex_};
        status_.selecting = selecting;
    }
    notify();
}

SelectStatus::Status SelectStatus::get() const {
    lock();
    Unlock unlock{&mutex_};
    return status_;
}

SelectStatus::Status SelectStatus::wait_until(bool selecting) const {
    lock();
    Unlock unlock{&mutex_};
    // The flag is tested under the lock before any wait, so a write made
    // before this call is never missed; `changed` lets a waiter that was not
    // yet waiting at a broadcast skip one wait.
    while (status_.selecting != selecting) {
        if (!changed_.load()) pthread_cond_wait(&cond_, &mutex_);
        changed_.store(false);
    }
    return status_;
}

SelectStatus::Ptr singleton_SelectStatus() {
    static const SelectStatus::Ptr status = [] {
        LOG(WARNING) << "singleton_SelectStatus";
        return std::make_shared<SelectStatus>();
    }();
    return status;
}

namespace commif::selection {

bool is_busy() {
    return singleton_SelectStatus()->get().selecting;
}

bool is_app_picking() {
    const auto status = singleton_SelectStatus()->get();
    return status.mode == datashared::SelectTarget::SELECTION_APP_PICK && status.selecting;
}

int select_start() {
    commif::clear();
    singleton_SelectStatus()->set(datashared::SelectTarget::SELECTION_APP_PICK, true);
    return 0;
}

int select_stop() {
    singleton_SelectStatus()->set(false);
    return 0;
}

}  // namespace commif::selection
