/*
 * Turns each detector layer's score blob and box-distance blob into per-type lists of scored
 * boxes, normalised to the input size. Construction reads the input size, the overlap limit and
 * each layer's feature map, stride, types and thresholds from the view, and stops the process on
 * any missing or inconsistent value. convert() finds each layer's two blobs by id and checks their
 * shapes. It scans the scores against the thresholds, decodes the boxes of the cells that pass,
 * and then suppresses overlaps per type across all layers.
 */
#include "kelo_util/DetectorHandler.h"

#include <glog/logging.h>

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Stops the process unless `id` is present and holds a numeric blob, so callers use the reference
// without further checks.
const BlobSSCNumeric& blobOf(const ResourceMap& resources, uint64_t id, const std::string& layer) {
    const auto it = resources.find(id);
    CHECK(it != resources.end()) << "detector layer " << layer << ": output " << id << " missing";
    const auto* blob = dynamic_cast<const BlobSSCNumeric*>(it->second.get());
    CHECK(blob) << "detector layer " << layer << ": output " << id << " is not a numeric blob";
    return *blob;
}

// Reads the element at byte `offset` of a blob as its raw integer for
// INT16, as the float for FLOAT32.
struct RawReader {
    const uint8_t* data;
    bool int16;
    // memcpy instead of a cast means the offset needs no alignment. The int16 result is the raw
    // quantised number, not yet scaled.
    double raw(size_t offset) const {
        if (int16) {
            int16_t v;
            std::memcpy(&v, data + offset, 2);
            return v;
        }
        float v;
        std::memcpy(&v, data + offset, 4);
        return v;
    }
};

RawReader readerOf(const KELO_MODEL_BLOB_INFO_S& b) {
    // A stride below the packed channel bytes would make cells overlap. The mapping then spans
    // cells() strides of cell_bytes() bytes each.
    CHECK(b.cell_bytes() >= b.packed_cell_bytes())
        << "blob " << b.name << ": cell stride of " << b.u32CellStride << " bytes below its channels";
    return {mmz::resolve_phy(b.u64PhyAddr, size_t(b.cells()) * b.cell_bytes(), b.name.c_str()),
            b.enBlobType == KELO_BLOB_INT16};
}

// Whether any of the `n` elements at `p` lies above `floor`.
template <typename Element>
bool anyAbove(const uint8_t* p, size_t n, Element floor) {
    // Both loops share k. The SIMD loop stops at the first element that a full 16-byte register
    // cannot cover, and the scalar loop finishes from there. For example, 21 int16 elements take
    // two 8-lane steps and then 5 scalar reads.
    size_t k = 0;
#if defined(__SSE2__)
    constexpr size_t kLanes = 16 / sizeof(Element);
    if constexpr (std::is_same_v<Element, int16_t>) {
        const __m128i f = _mm_set1_epi16(floor);
        for (; k + kLanes <= n; k += kLanes) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * sizeof(Element)));
            // This is a signed 16-bit lane compare, matching the scalar int16_t test. movemask is
            // non-zero when any lane compared greater.
            if (_mm_movemask_epi8(_mm_cmpgt_epi16(v, f))) return true;
        }
    } else {
        const __m128 f = _mm_set1_ps(floor);
        for (; k + kLanes <= n; k += kLanes) {
            const __m128 v = _mm_loadu_ps(reinterpret_cast<const float*>(p + k * sizeof(Element)));
            if (_mm_movemask_ps(_mm_cmpgt_ps(v, f))) return true;
        }
    }
#endif
    for (; k < n; ++k) {
        Element v;
        std::memcpy(&v, p + k * sizeof v, sizeof v);
        if (v > floor) return true;
    }
    return false;
}

void checkShape(const KELO_MODEL_BLOB_INFO_S& b, uint32_t h, uint32_t w, uint32_t c,
                const std::string& layer) {
    // Only batch 1 in height, width, channels order is accepted. Channels must equal the layer's
    // type count for scores, or 4 for box distances.
    CHECK(b.u32ShapeVec == (std::vector<uint32_t>{1, h, w, c}) &&
          (b.enBlobType == KELO_BLOB_INT16 || b.enBlobType == KELO_BLOB_FLOAT32))
        << "detector layer " << layer << ": blob " << b.name << " is not {1, " << h << ", " << w << ", " << c
        << "} of INT16 or FLOAT32";
}

}  // namespace

DetectorHandler::DetectorHandler(const ParamCfg::Ptr& view, const std::vector<std::string>& layerNames,
                                 const std::vector<std::pair<uint64_t, uint64_t>>& layerOutputs) {
    build(view, layerNames, layerOutputs);
}

DetectorHandler::DetectorHandler(
    const ParamCfg::Ptr& view, const std::unordered_map<std::string, uint64_t>& layerNames,
    const std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>>& layerOutputs) {
    std::map<uint64_t, std::string> byIndex;
    // The std::map orders the layers by index, whatever the order the hash map iterates in. A
    // repeated index stops the process.
    for (const auto& [name, index] : layerNames) {
        CHECK(byIndex.emplace(index, name).second)
            << "detector layers " << byIndex[index] << " and " << name << " share index " << index;
    }
    std::vector<std::string> names;
    std::vector<std::pair<uint64_t, uint64_t>> outputs;
    for (const auto& [index, name] : byIndex) {
        const auto it = layerOutputs.find(index);
        // Every named layer needs outputs; outputs for indices with no name are ignored.
        CHECK(it != layerOutputs.end())
            << "detector layer " << name << " (index " << index << ") has no outputs";
        names.push_back(name);
        outputs.push_back(it->second);
    }
    build(view, names, outputs);
}

void DetectorHandler::build(const ParamCfg::Ptr& view, const std::vector<std::string>& layerNames,
                            const std::vector<std::pair<uint64_t, uint64_t>>& layerOutputs) {
    CHECK(view) << "DetectorHandler without parameters";
    CHECK_EQ(layerNames.size(), layerOutputs.size()) << "detector layer names and outputs";
    // Missing values read as 0. The CHECK below stops on a zero input size, but an nms of 0 is
    // kept.
    width_ = view->select_single<int>("width", true, 0);
    height_ = view->select_single<int>("height", true, 0);
    nms_ = view->select_single<float>("nms", true, 0);
    CHECK(width_ > 0 && height_ > 0) << "detector input " << width_ << " x " << height_;
    for (size_t i = 0; i < layerNames.size(); ++i) {
        Layer l;
        l.name = layerNames[i];
        l.clsId = layerOutputs[i].first;
        l.locId = layerOutputs[i].second;
        l.fmapHeight = view->select_single<int>(l.name + "/fmapHeight", true, 0);
        l.fmapWidth = view->select_single<int>(l.name + "/fmapWidth", true, 0);
        l.stride = view->select_single<int>(l.name + "/stride", true, 0);
        CHECK(l.fmapHeight > 0 && l.fmapWidth > 0 && l.stride > 0)
            << "detector layer " << l.name << ": feature map " << l.fmapWidth << " x " << l.fmapHeight
            << ", stride " << l.stride;
        // Each type must parse as an unsigned 64-bit integer; a bad entry ends the process through
        // LOG(FATAL).
        for (const std::string& t : view->select_multi_local(l.name + "/types", true, {})) {
            try {
                l.types.push_back(boost::lexical_cast<uint64_t>(t));
            } catch (const boost::bad_lexical_cast& e) {
                LOG(FATAL) << l.name << "/types -> " << t << ": " << e.what();
            }
        }
        l.thresholds = view->select_multi<float>(l.name + "/confThreshold", true, {});
        // Types and thresholds pair by position: threshold i belongs to type i and to score
        // channel i.
        CHECK(!l.types.empty() && l.types.size() == l.thresholds.size())
            << "detector layer " << l.name << ": " << l.types.size() << " types, " << l.thresholds.size()
            << " thresholds";
        layers_.push_back(std::move(l));
    }
}

DetectorResult DetectorHandler::convert(const ResourceMap& resources, const BoundBox<float>& /*box*/) const {
    DetectorResult result;
    for (const Layer& l : layers_) {
        // Every configured type gets an entry, so a type with no detection still appears with an
        // empty list.
        for (const uint64_t t : l.types) result[t];
    }
    for (const Layer& l : layers_) {
        const KELO_MODEL_BLOB_INFO_S& cls = blobOf(resources, l.clsId, l.name).info();
        const KELO_MODEL_BLOB_INFO_S& loc = blobOf(resources, l.locId, l.name).info();
        const uint32_t classes = static_cast<uint32_t>(l.types.size());
        checkShape(cls, l.fmapHeight, l.fmapWidth, classes, l.name);
        checkShape(loc, l.fmapHeight, l.fmapWidth, 4, l.name);
        const RawReader clsRaw = readerOf(cls);
        const RawReader locRaw = readerOf(loc);
        const auto value = [](const KELO_MODEL_BLOB_INFO_S& b, double raw) {
            return b.enBlobType == KELO_BLOB_INT16 ? dequantise(int32_t(raw), b.fScale, b.s32Offset)
                                                   : float(raw);
        };
        const auto candidate = [&](size_t cell, uint32_t c, double raw) {
            // The anchor is the cell's centre in input pixels. With fmapWidth 4 and stride 8, cell
            // 5 sits at column 1, row 1, so ax = ay = 8 + 4 = 12.
            const float ax = float(cell % l.fmapWidth) * l.stride + l.stride / 2.0f;
            const float ay = float(cell / l.fmapWidth) * l.stride + l.stride / 2.0f;
            float d[4];
            for (int k = 0; k < 4; ++k) d[k] = value(loc, locRaw.raw(loc.element_offset(cell, k)));
            // The distances reach left, up, right and down from the anchor. Dividing by the input
            // size gives fractions of the input: ax 12, d[0] 4 and width 64 give x1 0.125.
            BoundBox<float> b((ax - d[0]) / width_, (ay - d[1]) / height_, (ax + d[2]) / width_,
                              (ay + d[3]) / height_);
            b.clip(0, 1);
            // The stored score is dequantised, while the threshold test was made on the raw
            // element.
            result[l.types[c]].emplace_back(value(cls, raw), b);
        };
        // Every score is read and nearly all fall below their threshold: the
        // scan reads the element type and the layout once, not per element.
        const size_t cellCount = size_t(l.fmapHeight) * l.fmapWidth;
        const size_t cellBytes = cls.cell_bytes();
        // The thresholds in the scores' own type (a quantised threshold is
        // a whole number), so that the comparison converts nothing.
        const auto scan = [&](auto element) {
            using Element = decltype(element);
            std::vector<Element> threshold(classes);
            for (uint32_t c = 0; c < classes; ++c) {
                threshold[c] = clsRaw.int16
                                   ? Element(quantise_int16(l.thresholds[c], cls.fScale, cls.s32Offset))
                                   : Element(l.thresholds[c]);
            }
            const auto scanCells = [&](size_t first, size_t end) {
                for (size_t cell = first; cell < end; ++cell) {
                    const uint8_t* scores = clsRaw.data + cell * cellBytes;
                    for (uint32_t c = 0; c < classes; ++c) {
                        Element v;
                        std::memcpy(&v, scores + c * sizeof v, sizeof v);
                        if (v > threshold[c]) candidate(cell, c, v);
                    }
                }
            };
            // Blocks of cells whose scores all lie at or below the lowest
            // threshold are passed over in whole; the test takes the padding
            // between cells too, which can only send a block to the exact scan.
            size_t cell = 0;
            // anyAbove reads a block as one run of elements, so blocks are used only when each
            // cell holds whole elements. Otherwise every cell takes the exact scan.
            if (cellBytes % sizeof(Element) == 0) {
                const Element lowest = *std::min_element(threshold.begin(), threshold.end());
                constexpr size_t kBlockCells = 8;
                const size_t blockElements = kBlockCells * cellBytes / sizeof(Element);
                for (; cell + kBlockCells <= cellCount; cell += kBlockCells) {
                    // A block costs one vectorised pass, and reaches the per-class scan only when
                    // some element exceeds the lowest threshold.
                    if (anyAbove(clsRaw.data + cell * cellBytes, blockElements, lowest))
                        scanCells(cell, cell + kBlockCells);
                }
            }
            // Scans the cells left after the last whole block, such as cell 24 of a 5 x 5 map, or
            // every cell when blocks were not used.
            scanCells(cell, cellCount);
        };
        if (clsRaw.int16) {
            scan(int16_t{});
        } else {
            scan(float{});
        }
    }
    for (auto& [type, boxes] : result) {
        // Highest score first. stable_sort keeps equal scores in the order they were found: by
        // layer, then by cell, then by class.
        std::stable_sort(
            boxes.begin(), boxes.end(),
            [](const ScoredBBox<float>& a, const ScoredBBox<float>& b) { return a.score > b.score; });
        std::vector<ScoredBBox<float>> kept;
        for (const auto& candidate : boxes) {
            const bool suppressed = std::any_of(kept.begin(), kept.end(), [&](const ScoredBBox<float>& k) {
                // A candidate is dropped when its IoU with any kept box exceeds nms_. With nms_
                // 0.5, boxes scoring 0.9 and 0.8 at IoU 0.6 keep only the first; with nms_ 0, any
                // overlap drops the lower box.
                return k.box.compute_iou(candidate.box) > nms_;
            });
            if (!suppressed) kept.push_back(candidate);
        }
        boxes.swap(kept);
    }
    return result;
}
