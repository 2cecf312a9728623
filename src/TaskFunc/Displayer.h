#pragma once

#include <glog/logging.h>

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Proto/DataShared.pb.h"
#include "kelo_core/BoundBox.h"
#include "kelo_core/Resource.h"

struct TargetProperty;

// The sink of the debug overlay: pipelines and camera motion control hand it
// what they found in a frame, and the frame reader closes the frame with
// push_finished. The base takes everything and does nothing with it; callers
// may push from any thread.
class Displayer {
public:
    using Ptr = std::shared_ptr<Displayer>;
    using ResourceMap = std::unordered_map<uint64_t, std::shared_ptr<ResourceBase>>;

    virtual ~Displayer() = default;

    // The targets by position (0 the oldest).
    virtual void push(const std::map<int, TargetProperty>& /*targets*/) {}
    // A frame's resources by resource id.
    virtual void push(const ResourceMap& /*resources*/) {}
    // One box (x0, y0, x1, y1) of a type, with its parameter.
    virtual void push(datashared::RoiInfo_RoiType /*type*/, const std::vector<float>& /*box*/,
                      double /*parameter*/) {}
    // Several boxes of one type, one parameter each; lists of different
    // length are a caller bug (fatal).
    virtual void push(datashared::RoiInfo_RoiType type, const std::vector<std::vector<float>>& boxes,
                      const std::vector<double>& parameters) {
        const size_t cnt = boxes.size();
        CHECK(cnt == parameters.size());
        for (size_t i = 0; i < cnt; ++i) push(type, boxes[i], parameters[i]);
    }
    virtual void push(const datashared::ComPointInfo& /*point*/) {}
    virtual void push(const datashared::EyesNoseInfo& /*eyesNose*/) {}
    // Closes the record of a frame: its number and the camera's view box.
    virtual void push_finished(long long /*frameNumber*/, const BoundBox<float>& /*viewBox*/) {}
    virtual void push(const std::vector<datashared::RoiInfo>& /*rois*/) {}
};
