#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "kelo_core/Resource.h"

// The resources of one frame by resource id (one bit of the "RESOURCE"
// enumeration).
using FrameResourceMap = std::unordered_map<uint64_t, std::shared_ptr<ResourceBase>>;

// A predicate on frame ids; an empty one accepts every frame.
using FramePredicate = std::function<bool(int64_t)>;

// One frame as the frame resource store hands it to a pipeline: the
// committed resources it reads and fresh objects for what it writes. A
// negative frame id means that no frame could be fetched.
struct CombFidMapResBaseRW {
    std::string name;
    int64_t fid = -1;
    FrameResourceMap mapIn;
    FrameResourceMap mapOut;
};
