#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelo_core/BoundBox.h"
#include "kelo_util/NetworkStore.h"
#include "kelo_util/ParamCfg.h"

// Detector results: detector type bit to its scored boxes, best first.
using DetectorResult = std::map<uint64_t, std::vector<ScoredBBox<float>>>;

// Decodes an anchor-free detector's output layers into scored boxes.
//
// Parameter view keys (one value each unless noted):
//   "width", "height"      network input size in pixels
//   "nms"                  IoU above which a weaker box of the same type is dropped
//   "<layer>/fmapHeight", "<layer>/fmapWidth", "<layer>/stride"
//   "<layer>/types"        one detector type bit per class channel (several values)
//   "<layer>/confThreshold" one score threshold per class channel (several values)
//
// Each layer's output pair is (class blob id, distance blob id): the class
// blob is {1, fmapHeight, fmapWidth, classes}, the distance blob
// {1, fmapHeight, fmapWidth, 4} with the left, top, right and bottom
// distances in pixels from the cell's anchor (column x stride + stride / 2,
// row x stride + stride / 2). A cell counts for a class when its raw value
// lies strictly above the threshold quantised (saturating) as the blob is.
// Boxes come normalised to the network input and clipped to it. The handler
// keeps no state between calls.
class DetectorHandler {
public:
    DetectorHandler(const ParamCfg::Ptr& view, const std::vector<std::string>& layerNames,
                    const std::vector<std::pair<uint64_t, uint64_t>>& layerOutputs);

    // The same from the layers' names by layer index and their output pairs
    // by layer index; every named index must have its pair (fatal check).
    DetectorHandler(const ParamCfg::Ptr& view, const std::unordered_map<std::string, uint64_t>& layerNames,
                    const std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>>& layerOutputs);

    // Every type of every layer is present in the result, with an empty
    // vector when nothing was found. `box` is the caller's region; the boxes
    // are given in the network input's coordinates whatever it is.
    DetectorResult convert(const ResourceMap& resources, const BoundBox<float>& box) const;

private:
    void build(const ParamCfg::Ptr& view, const std::vector<std::string>& layerNames,
               const std::vector<std::pair<uint64_t, uint64_t>>& layerOutputs);

    struct Layer {
        std::string name;
        uint64_t clsId = 0, locId = 0;
        int fmapHeight = 0, fmapWidth = 0, stride = 0;
        std::vector<uint64_t> types;
        std::vector<float> thresholds;
    };
    int width_ = 0, height_ = 0;
    float nms_ = 0;
    std::vector<Layer> layers_;
};
