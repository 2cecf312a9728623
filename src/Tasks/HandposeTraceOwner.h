#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "kelo_core/BoundBox.h"

struct HandposeTraceParam;

// What a hand's gesture trace asks of the engine that owns it: the tunables
// in force, how many snapshots to keep and which types each vote counts. The
// trace needs nothing else of the engine, so it sees only this.
class HandposeTraceOwner {
public:
    virtual ~HandposeTraceOwner() = default;

    virtual std::shared_ptr<const HandposeTraceParam> params() const = 0;
    // The snapshots a trace keeps, at least 1.
    virtual int32_t capacity() const = 0;
    // The types the dynamic vote (`dynamic`) or the static vote counts.
    virtual std::unordered_set<int32_t> get_allowed_types(bool dynamic) const = 0;

    // True when more of `hand` than the allowed share lies inside one of `areas`.
    static bool is_this_hand_allowed(const BoundBox<float>& hand, const std::vector<BoundBox<float>>& areas);
};
