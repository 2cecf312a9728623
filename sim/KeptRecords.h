#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace devsim {

// Records kept unless their owner is told otherwise: minutes of a running
// service's traffic, a few megabytes under a flood.
constexpr size_t kDefaultKeptRecords = 16384;

// The newest records of what a simulated device saw (packets, commands),
// for tests and waiting tools to read back. A simulator runs for as long as
// the device does, so at most `limit` are kept: the oldest goes when one more
// comes. Not locked: its owner guards it.
template <typename T>
class KeptRecords {
public:
    explicit KeptRecords(size_t limit = kDefaultKeptRecords) : limit_(limit) {}

    void setLimit(size_t limit) {
        limit_ = limit;
        trim();
    }
    size_t limit() const { return limit_; }

    void add(T record) {
        records_.push_back(std::move(record));
        trim();
    }
    // Every record let go or cleared so far.
    void clear() {
        gone_ += records_.size();
        records_.clear();
    }

    // Oldest first.
    const std::deque<T>& kept() const { return records_; }
    // How many records came before the oldest kept one: those let go and
    // those cleared. The kept ones count on from here.
    uint64_t firstIndex() const { return gone_; }
    uint64_t endIndex() const { return gone_ + records_.size(); }

private:
    void trim() {
        while (records_.size() > limit_) {
            records_.pop_front();
            ++gone_;
        }
    }

    std::deque<T> records_;
    size_t limit_;
    uint64_t gone_ = 0;
};

}  // namespace devsim
