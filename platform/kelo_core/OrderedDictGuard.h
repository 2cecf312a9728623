#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

// A map that keeps its keys in insertion order and at most `capacity` of
// them: putting one key too many drops the oldest. The lock is recursive
// because users hold it around several of their own operations (look-up,
// put, clear); waiters block until the number of entries satisfies them.
template <typename K, typename V>
class OrderedDictGuard {
public:
    explicit OrderedDictGuard(uint32_t capacity) : capacity(capacity) {}

    std::recursive_mutex& mutex() const { return mutex_; }

    // Replaces the value of a known key in place; appends a new key at the
    // back, then drops the oldest keys beyond the capacity. Wakes all waiters.
    void put(const K& key, const V& value) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto it = map_.find(key);
        if (it != map_.end()) {
            it->second = value;
        } else {
            map_.emplace(key, value);
            order_.push_back(key);
        }
        while (map_.size() > capacity) {
            map_.erase(order_.front());
            order_.pop_front();
        }
        cv_.notify_all();
    }

    // Empty when absent.
    V get(const K& key) const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto it = map_.find(key);
        return it == map_.end() ? V() : it->second;
    }

    // Erases a key; wakes all waiters when it was there.
    bool erase(const K& key) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        map_.erase(key);
        for (auto it = order_.begin(); it != order_.end(); ++it) {
            if (*it == key) {
                order_.erase(it);
                cv_.notify_all();
                return true;
            }
        }
        return false;
    }

    void clear() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        order_.clear();
        map_.clear();
        cv_.notify_all();
    }

    // Blocks until `pred`, called with the number of entries, holds.
    void wait(const std::function<bool(unsigned int)>& pred) const {
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        while (!pred(static_cast<unsigned int>(map_.size()))) cv_.wait(lock);
    }

    // Calls `f(key, value)` for every entry, oldest first, under the lock.
    template <typename F>
    void for_each(F f) const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (const auto& key : order_) f(key, map_.at(key));
    }

    // The number of keys of the map and of the order, read together; the
    // two are always equal.
    std::pair<size_t, size_t> sizes() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return {map_.size(), order_.size()};
    }

    const uint32_t capacity;

private:
    mutable std::recursive_mutex mutex_;
    mutable std::condition_variable_any cv_;
    std::unordered_map<K, V> map_;
    std::deque<K> order_;
};
