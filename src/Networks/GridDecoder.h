#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelo_core/BlobGeneral.h"
#include "kelo_core/Helper.h"
#include "kelo_core/Mmz.h"
#include "kelo_util/NetworkStore.h"
#include "kelo_util/ParamCfg.h"

// The decoding shared by the whiteboard and the laser-spot detectors. Each
// network ends in layers that are grids of cells over its input; per cell a
// class-score blob gives one score per class and an offset blob a fixed
// number of values (a Scheme's kValues) per detection, shared by the classes
// or one set per class. A cell whose raw class value lies strictly above the
// class threshold (converted once into the raw domain) yields one detection
// at the cell's anchor; the layers' detections are pooled per class and
// merged by voting suppression.
//
// A Scheme supplies the result type, the layer names and output ids, the
// texts and configuration prefix, and the three places where the two
// detectors differ: decode (offsets to a result), bbox (what the voting
// measures overlaps on) and merge (a group to one result).
//
// Parameter file keys, per layer "<layer>/...":
//   fmapHeight, fmapWidth  int, the layer's grid
//   stride                 int, input pixels per cell
//   numClasses             int, channels of the class-score blob
//   boxShared              bool, one offset set per cell (else one per class)
//   confThreshold          list of float, one per class
// and "nms", "vote" (float): drop and join overlaps of the voting.
//
// Blobs are int16 NHWC {1, fmapHeight, fmapWidth, C}; a cell's channels
// start u32CellStride bytes after the previous cell's (an odd stride rounded
// down to even), and an element stands for (raw + offset) x scale.

// The output blobs of one inference by resource id.
using DecoderFeats = std::unordered_map<uint64_t, std::shared_ptr<BlobSSCInt16>>;

// The raw threshold of a class: trunc(threshold / scale) - offset, so that a
// raw value r passes when r > t, that is when (r + offset) x scale exceeds
// the truncated threshold. Saturated to int16: a plain cast would wrap a
// threshold above the blob's range into one every cell passes. A threshold
// that is not a number passes nothing.
inline int16_t raw_threshold(float threshold, float scale, int32_t offset) {
    const double t = std::trunc(static_cast<double>(threshold / scale)) - static_cast<int16_t>(offset);
    if (std::isnan(t)) return std::numeric_limits<int16_t>::max();
    return static_cast<int16_t>(std::clamp(t, static_cast<double>(std::numeric_limits<int16_t>::min()),
                                           static_cast<double>(std::numeric_limits<int16_t>::max())));
}

template <typename Scheme>
class GridLayerParam {
public:
    using Result = typename Scheme::Result;
    using ResultMap = std::unordered_map<int, std::vector<Result>>;

    // Reads the layer's keys from `cfg` (fatal on a key without exactly one
    // value, or a threshold list that is not numClasses long) and builds its
    // anchor grid. `height` and `width` are the network input's.
    GridLayerParam(const std::shared_ptr<const ParamCfg>& cfg, const std::string& layerName, int inputHeight,
                   int inputWidth)
        : name(layerName), height(inputHeight), width(inputWidth) {
        fmapHeight = cfg->select_single<int>(name + "/fmapHeight", true, 0);
        fmapWidth = cfg->select_single<int>(name + "/fmapWidth", true, 0);
        stride = cfg->select_single<int>(name + "/stride", true, 0);
        numClasses = cfg->select_single<int>(name + "/numClasses", true, 0);
        boxShared = cfg->select_single<bool>(name + "/boxShared", true, false);
        conf_th = cfg->select_multi<float>(name + "/confThreshold", true, {});
        const size_t channels = static_cast<size_t>(numClasses);
        CHECK(conf_th.size() == channels);
        cls_shape_required = {1, fmapHeight, fmapWidth, numClasses};
        loc_shape_required = {1, fmapHeight, fmapWidth,
                              boxShared ? Scheme::kValues : Scheme::kValues * numClasses};
        init_location_ref();
    }

    // Anchors {fmapHeight, fmapWidth, 2}: cell (r, c) at
    // (c x stride + stride / 2, r x stride + stride / 2) input pixels.
    void init_location_ref() {
        location_ref = std::make_shared<BlobGeneral<float>>(std::vector<int>{fmapHeight, fmapWidth, 2},
                                                            "UNKNOWN_BLOBGENERAL");
        if (fmapHeight < 1 || fmapWidth < 1 || location_ref->count() == 0) return;
        const int h = stride / 2;
        float* out = location_ref->data();
        for (int r = 0; r < fmapHeight; ++r) {
            for (int c = 0; c < fmapWidth; ++c) {
                *out++ = static_cast<float>(c * stride + h);
                *out++ = static_cast<float>(r * stride + h);
            }
        }
    }

    // One detection from its dequantised offsets at cell `index`
    // (row x fmapWidth + column).
    Result decode(const float* d, int index, float score) const {
        const float* anchor = location_ref->data() + static_cast<size_t>(index) * 2;
        return Scheme::decode(anchor[0], anchor[1], d, width, height, score);
    }

    // Appends this layer's detections to `out` per class; every class gets
    // an entry, found or not. A blob of another shape than the parameter
    // file describes is a fatal check naming both shapes.
    void proposals(const std::shared_ptr<BlobSSCInt16>& clsBlob, const std::shared_ptr<BlobSSCInt16>& locBlob,
                   ResultMap& out) const {
        const KELO_MODEL_BLOB_INFO_S& clsInfo = clsBlob->info();
        const KELO_MODEL_BLOB_INFO_S& locInfo = locBlob->info();
        const std::vector<int> cls_shape(clsInfo.u32ShapeVec.begin(), clsInfo.u32ShapeVec.end());
        const std::vector<int> loc_shape(locInfo.u32ShapeVec.begin(), locInfo.u32ShapeVec.end());
        CHECK(cls_shape.size() == cls_shape_required.size());
        CHECK(loc_shape.size() == loc_shape_required.size());
        for (size_t i = 0; i < cls_shape.size(); ++i) {
            CHECK(cls_shape[i] == cls_shape_required[i]) << shapes(cls_shape_required, cls_shape);
        }
        for (size_t i = 0; i < loc_shape.size(); ++i) {
            CHECK(loc_shape[i] == loc_shape_required[i]) << shapes(loc_shape_required, loc_shape);
        }
        const float sc = clsInfo.fScale;
        const int32_t oc = static_cast<int16_t>(clsInfo.s32Offset);
        const float sl = locInfo.fScale;
        const int32_t ol = static_cast<int16_t>(locInfo.s32Offset);
        const uint8_t* clsData = values(clsInfo, static_cast<size_t>(numClasses));
        const uint8_t* locData = values(locInfo, static_cast<size_t>(loc_shape_required[3]));

        for (int k = 0; k < numClasses; ++k) {
            std::vector<Result>& found = out[k];
            const int16_t t = raw_threshold(conf_th[static_cast<size_t>(k)], sc, clsInfo.s32Offset);
            const size_t firstOffset = boxShared ? 0 : static_cast<size_t>(Scheme::kValues) * k;
            for (int r = 0; r < fmapHeight; ++r) {
                for (int c = 0; c < fmapWidth; ++c) {
                    const int index = r * fmapWidth + c;
                    const size_t cell = static_cast<size_t>(index);
                    const int16_t v = at(clsData, clsInfo, cell, static_cast<size_t>(k));
                    if (!(v > t)) continue;
                    const float score = static_cast<float>((v + oc) * sc);
                    float d[Scheme::kValues];
                    for (int j = 0; j < Scheme::kValues; ++j) {
                        const int16_t w = at(locData, locInfo, cell, firstOffset + static_cast<size_t>(j));
                        d[j] = static_cast<float>((w + ol) * sl);
                    }
                    found.push_back(decode(d, index, score));
                }
            }
        }
    }

    std::string name;
    int height = 0;
    int width = 0;
    int fmapHeight = 0;
    int fmapWidth = 0;
    int stride = 0;
    int numClasses = 0;
    std::vector<int> cls_shape_required;
    std::vector<int> loc_shape_required;
    bool boxShared = false;
    std::vector<float> conf_th;
    // Shared by copies of the layer.
    std::shared_ptr<BlobGeneral<float>> location_ref;

private:
    static std::string shapes(const std::vector<int>& required, const std::vector<int>& found) {
        return ", required " + helper::print_seq(required.begin(), required.end(), ", ") + ", found " +
               helper::print_seq(found.begin(), found.end(), ", ");
    }

    // The blob's bytes, which must hold every cell's `channels` (the blob
    // description's cell stride is the platform's; one below the channels'
    // bytes would make the last cell read past the blob).
    static const uint8_t* values(const KELO_MODEL_BLOB_INFO_S& info, size_t channels) {
        CHECK(info.cell_bytes() >= channels * sizeof(int16_t))
            << info.name << ": cell stride of " << info.u32CellStride << " bytes below " << channels
            << " channels";
        const size_t bytes = static_cast<size_t>(info.cells()) * info.cell_bytes();
        return mmz::resolve_phy(info.u64PhyAddr, bytes, info.name.c_str());
    }

    // Channel `c` of cell `cell`, at its byte offset in the blob.
    static int16_t at(const uint8_t* data, const KELO_MODEL_BLOB_INFO_S& info, size_t cell, size_t c) {
        int16_t v;
        std::memcpy(&v, data + info.element_offset(cell, c), sizeof v);
        return v;
    }
};

template <typename Scheme>
class GridParam {
public:
    using Result = typename Scheme::Result;
    using ResultMap = std::unordered_map<int, std::vector<Result>>;

    // Loads the parameter file of the orientation named by the configuration
    // keys "<prefix>/relativePath" (below the binary root), "<prefix>/encrypt"
    // and "<prefix>/secret_id", and builds the layers. A missing file, a key
    // without exactly one value or a threshold list of the wrong length ends
    // the process.
    GridParam(bool landscape, int inputWidth, int inputHeight) : width(inputWidth), height(inputHeight) {
        LOG(WARNING) << (landscape ? Scheme::kLandscapeLog : Scheme::kPortraitLog);
        const ParamCfg::Ptr cfg = singleton_ParamCfg();
        const std::string prefix = landscape ? Scheme::kLandscapePrefix : Scheme::kPortraitPrefix;
        const std::string relativePath = cfg->select_single(prefix + "/relativePath", true, "");
        const bool encrypt = cfg->select_single<bool>(prefix + "/encrypt", true, false);
        const int secretId = cfg->select_single<int>(prefix + "/secret_id", true, 0);
        const std::string filename = GlobalPathCfg::get(0) + "/" + relativePath;
        CHECK(helper::path_exists(filename));
        LOG(WARNING) << Scheme::kFindLog << filename;
        const auto db = std::make_shared<DatabaseJsonMem>();
        db->load(filename, encrypt, secretId);
        const std::shared_ptr<const ParamCfg> view = db;
        for (const char* layerName : Scheme::kLayerNames) layers.emplace_back(view, layerName, height, width);
        layerKeys.assign(std::begin(Scheme::kLayerKeys), std::end(Scheme::kLayerKeys));
        nms = view->select_single<float>("nms", true, 0);
        vote = view->select_single<float>("vote", true, 0);
    }

    // Every layer's detections pooled per class, in layer order.
    ResultMap proposals(DecoderFeats& feats) const {
        ResultMap out;
        for (size_t i = 0; i < layers.size(); ++i) {
            const uint64_t cls_ = layerKeys[i].first;
            const uint64_t loc_ = layerKeys[i].second;
            CHECK(feats.find(cls_) != feats.end());
            CHECK(feats.find(loc_) != feats.end());
            layers[i].proposals(feats[cls_], feats[loc_], out);
        }
        return out;
    }

    // Voting suppression of one class, consuming `boxes`: highest score
    // first, each joins the first group whose leader it overlaps by more than
    // `voteTh`, or is dropped when it overlaps that leader by more than
    // `nmsTh`, or else leads a group of its own; each group becomes one
    // score-weighted result (Scheme::merge), in creation order.
    std::vector<Result> nms_vote(std::deque<Result>& boxes, float nmsTh, float voteTh) const {
        std::sort(boxes.begin(), boxes.end(),
                  [](const Result& a, const Result& b) { return Scheme::score(a) > Scheme::score(b); });
        std::vector<Result> merged;
        if (boxes.empty()) return merged;
        std::vector<std::vector<Result>> groups;
        std::vector<BoundBox<float>> leaders;
        while (!boxes.empty()) {
            const Result candidate = std::move(boxes.front());
            boxes.pop_front();
            const BoundBox<float> box = Scheme::bbox(candidate);
            bool placed = false;
            for (size_t g = 0; g < groups.size() && !placed; ++g) {
                Scheme::check_group(groups[g]);
                const double overlap = box.compute_iou(leaders[g]);
                if (overlap > voteTh) {
                    groups[g].push_back(candidate);
                    placed = true;
                } else if (overlap > nmsTh) {
                    placed = true;  // dropped
                }
            }
            if (!placed) {
                groups.push_back({candidate});
                leaders.push_back(box);
            }
        }
        merged.reserve(groups.size());
        for (const auto& group : groups) merged.push_back(Scheme::merge(group));
        return merged;
    }

    // nms_vote with the file's "nms" and "vote" on every class.
    ResultMap post_process(ResultMap& proposed) const {
        ResultMap out;
        for (auto& [cls, found] : proposed) {
            std::deque<Result> queue(found.begin(), found.end());
            out[cls] = nms_vote(queue, nms, vote);
        }
        return out;
    }

    // What the runners call once per inference.
    ResultMap process(DecoderFeats& feats) const {
        ResultMap proposed = proposals(feats);
        return post_process(proposed);
    }

    std::vector<GridLayerParam<Scheme>> layers;
    std::vector<std::pair<uint64_t, uint64_t>> layerKeys;
    float nms = 0;
    float vote = 0;
    int width = 0;
    int height = 0;
};
