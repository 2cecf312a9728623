#pragma once

#include <memory>
#include <mutex>
#include <utility>

// A value that a higher layer installs into a lower one (a hook, a set of
// callbacks), read from any thread. A reader keeps the copy it got alive even
// when the value is installed again meanwhile.
template <class T>
class Installed {
public:
    void set(T value) {
        auto made = std::make_shared<const T>(std::move(value));
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(made);
    }

    // Null while nothing is installed.
    std::shared_ptr<const T> get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const T> value_;
};
