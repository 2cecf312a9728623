/*
 * Gives the rest of the program the current frame's images and detector boxes, plus the geometry
 * used to pair and frame them. Each fetch asks the frame resource store for a bit set of resource
 * ids and reads each resource from the returned entry's map. A negative fid means nothing was
 * fetched and yields empty results. The crop functions re-run a class or part detector on a cut of
 * the large image, each through one lazily built CropRedetector whose lock serialises use of its
 * shared working images. The matching helpers pick an index into a box list by point, distance,
 * overlap or a caller's ordering, and draw_rois paints boxes for debugging.
 */
#include "Mix/MixImpl.h"

#include <glog/logging.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <mutex>

#include "Modules/Module.h"
#include "kelo_core/ImageDraw.h"
#include "kelo_core/ImageYuv420sp.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/ParamCfg.h"

namespace {

// Resource ids are single bits, so one fetch can ask for several at once by OR-ing them, as
// fetchRois does with kLargeImage.
constexpr uint64_t kLargeImage = 2;
constexpr uint64_t kSmallImage = 4;
constexpr uint64_t kClassRois = 8;
constexpr uint64_t kPartRois = 16;
// Width over height of the frame, rounded as the square boxes use it.
constexpr float kLandscapeRatio = 1.7778f;
constexpr float kPortraitRatio = 0.5625f;
// Line width and point size of the debug drawing, fractions of the width.
constexpr float kDrawWidth = 0.005f;
// A face must lie this much inside a body to belong to it.
constexpr float kFaceInBodyMinCoverage = 0.95f;

// Every fetch asks the store for the union of the bits in set. The remaining arguments are the
// same for every call in this file.
CombFidMapResBaseRW fetch(uint64_t set) {
    return singleton_FrameResourceStore()->fetch_byunion(set, 0, FramePredicate(), 0);
}

// Yields null when the entry lacks that id, which can happen even when the entry's fid is valid.
std::shared_ptr<ResourceBase> resourceOf(const CombFidMapResBaseRW& entry, uint64_t id) {
    const auto it = entry.mapIn.find(id);
    return it == entry.mapIn.end() ? nullptr : it->second;
}

// Returns fid -1 and a null resource when the store returned no entry. Otherwise the resource can
// still be null, as resourceOf allows.
std::pair<int64_t, std::shared_ptr<ResourceBase>> fetchImage(uint64_t id, const char* warning) {
    const CombFidMapResBaseRW entry = fetch(id);
    if (entry.fid < 0) {
        LOG(WARNING) << warning;
        return {-1, nullptr};
    }
    return {entry.fid, resourceOf(entry, id)};
}

template <typename R>
std::pair<MapCate2Rois, std::shared_ptr<ResourceBase>> fetchRois(uint64_t id, const char* warning,
                                                                 const char* desc) {
    // The rois and the large image come from one entry, so the returned image is the one fetched
    // together with these boxes. For example, kClassRois | kLargeImage is 8 | 2 = 10.
    const CombFidMapResBaseRW entry = fetch(id | kLargeImage);
    if (entry.fid < 0) {
        LOG(WARNING) << warning;
        return {};
    }
    const auto rois = convert<R>(resourceOf(entry, id), desc);
    MapCate2Rois out;
    // Copies each type's boxes into a plain map, so the result no longer depends on the converted
    // resource.
    for (const auto& [type, boxes] : rois->get()) out[type] = boxes;
    return {std::move(out), resourceOf(entry, kLargeImage)};
}

// A type that is absent yields a default-constructed V, an empty vector here, rather than an
// error.
template <typename V>
V pick(const MapCate2Rois& rois, unsigned long long type) {
    const auto it = rois.find(type);
    return it == rois.end() ? V() : it->second;
}

// Flattens every type's boxes and keeps the one with the largest area. On equal areas max_element
// keeps the first one met in map iteration order. Type 0 with a null pointer means there were no
// boxes at all.
std::pair<unsigned long long, std::shared_ptr<ScoredBBox<float>>> maxRoi(const MapCate2Rois& rois) {
    std::vector<std::pair<unsigned long long, ScoredBBox<float>>> all;
    for (const auto& [type, boxes] : rois)
        for (const auto& b : boxes) all.emplace_back(type, b);
    if (all.empty()) return {0, nullptr};
    const auto largest = std::max_element(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.second.box.area() < b.second.box.area();
    });
    return {largest->first, std::make_shared<ScoredBBox<float>>(largest->second)};
}

std::shared_ptr<ScoredBBox<float>> maxRoi(const std::vector<ScoredBBox<float>>& rois) {
    if (rois.empty()) return nullptr;
    const auto largest = std::max_element(
        rois.begin(), rois.end(), [](const auto& a, const auto& b) { return a.box.area() < b.box.area(); });
    // The winner is copied into a new shared object, so the pointer does not alias the input
    // vector.
    return std::make_shared<ScoredBBox<float>>(*largest);
}

// The configuration value read once for the process.
float threshold(const char* key) {
    return singleton_ParamCfg()->select_single<float>(key, true, 0.0f);
}

// Returns the index of the roi with the smallest distance that is at most limit. The strict
// comparison keeps the first of equal distances. For example, distances 0.3, 0.1, 0.1 with limit
// 0.2 give index 1 and 0.1. With limit 0.05 nothing qualifies, and the result is -1 with infinity.
template <typename Distance>
std::pair<int, float> bestByDistance(const BoundBox<float>& roi, const std::vector<BoundBox<float>>& rois,
                                     float limit, Distance distance) {
    int index = -1;
    double best = std::numeric_limits<double>::max();
    for (size_t i = 0; i < rois.size(); ++i) {
        const float d = distance(roi, rois[i]);
        if (d <= limit && d < best) {
            best = d;
            index = static_cast<int>(i);
        }
    }
    if (index < 0) return {-1, std::numeric_limits<float>::infinity()};
    return {index, static_cast<float>(best)};
}

// Fits a box whose height over width is r, keeping the centre x. If r·w < h, the width stays, the
// height becomes r·w, and the centre moves by anchor times half the spare height. Landscape with w
// 100, h 200 gives sh 177.78, and anchor -1 reduces cy by 11.11. Otherwise the height stays and
// the width becomes h/r, so w 200, h 100 gives sw 56.25.
BoundBox<float> squareBox(const BoundBox<float>& roi, bool landscape, int anchor) {
    const float r = landscape ? kLandscapeRatio : kPortraitRatio;
    const float w = roi.width(), h = roi.height();
    float cx = roi.cx(), cy = roi.cy(), sw, sh;
    if (r * w < h) {
        sw = w;
        sh = r * w;
        cy += anchor * (h - r * w) / 2;
    } else {
        sw = h / r;
        sh = h;
    }
    BoundBox<float> out;
    out.reset({cx, cy, sw, sh}, false, true);
    return out;
}

// What one crop function keeps for all its calls: the detector module, a
// working image per orientation at its network's input size, the scaler's
// work buffer (room for a 1920 x 1080 NV12 picture) and the lock that
// serialises its calls.
template <typename M>
struct CropRedetector {
    // getImageDim is read as height then width. Each working image is allocated once, at the input
    // size of its orientation's network.
    explicit CropRedetector(std::shared_ptr<M> m) : module(std::move(m)) {
        const auto [h, w] = module->network->getImageDim();
        const auto [hv, wv] = module->networkVert->getImageDim();
        landscape = produce_mmz_ImageYuv420sp(int(w), int(h), nullptr);
        portrait = produce_mmz_ImageYuv420sp(int(wv), int(hv), nullptr);
    }

    // Returns an empty map when the large image cannot be fetched. Otherwise every type the
    // network reports gets a key, even one with no boxes.
    MapCate2Rois run(const BoundBox<float>& crop) {
        MapCate2Rois out;
        const CombFidMapResBaseRW entry = fetch(kLargeImage);
        if (entry.fid < 0) {
            LOG(WARNING) << "can not fetch_byunion for large image";
            return out;
        }
        const auto pImage =
            convert<ResourceImage>(resourceOf(entry, kLargeImage), "MixImpl.cpp:260:by_crop")->image();
        // CHECK aborts the process when the converted resource holds no image.
        CHECK(pImage) << "";
        // The lock covers the shared working image and blob from the crop through the network run,
        // since other threads may call the same static redetector.
        std::lock_guard<std::mutex> guard(lock);
        const bool isLandscape = singleton_FrameReader()->is_landscape();
        // The orientation is read under the lock on each call, so the network and its matching
        // working image are always chosen together.
        const ImageYuv420sp::Ptr& work = isLandscape ? landscape : portrait;
        // Fills the working image from the crop region of the large image, using black for any
        // part outside it. The box {0, 0, 1, 1} then hands the network the whole working image.
        work->crop_resize(*pImage, crop, blob.get(), Rgb{0, 0, 0}, 0, 0);
        const DetectorResult found = isLandscape ? module->network->run_once(work, {0, 0, 1, 1})
                                                 : module->networkVert->run_once(work, {0, 0, 1, 1});
        for (const auto& [type, boxes] : found) {
            auto& list = out[type];
            for (ScoredBBox<float> b : boxes) {
                // Each box goes through project_onbox_undo with the crop, undoing the projection
                // onto that box, so results are not left in working-image terms.
                b.box.project_onbox_undo(crop, true);
                list.push_back(b);
            }
        }
        return out;
    }

    std::shared_ptr<M> module;
    ImageYuv420sp::Ptr landscape, portrait;
    const MmzBlob::Ptr blob = std::make_shared<MmzBlob>(std::vector<int>{1, 1620, 1920}, 16);
    std::mutex lock;
};

}  // namespace

MapCate2Rois fetch_classRois_by_crop(const BoundBox<float>& crop) {
    // Built on the first call and kept for the process. The language guarantees this construction
    // runs once, even with concurrent first callers.
    static CropRedetector<ModuleClassDetector> redetector(produce_class_detector_module());
    return redetector.run(crop);
}

MapCate2Rois fetch_partRois_by_crop(const BoundBox<float>& crop) {
    static CropRedetector<ModulePartDetector> redetector(produce_part_detector_module());
    return redetector.run(crop);
}

std::vector<ScoredBBox<float>> fetch_classRois_by_crop(const BoundBox<float>& crop, unsigned long long type) {
    return pick<std::vector<ScoredBBox<float>>>(fetch_classRois_by_crop(crop), type);
}

std::vector<ScoredBBox<float>> fetch_partRois_by_crop(const BoundBox<float>& crop, unsigned long long type) {
    return pick<std::vector<ScoredBBox<float>>>(fetch_partRois_by_crop(crop), type);
}

std::pair<int64_t, std::shared_ptr<ResourceBase>> fetch_small_image() {
    return fetchImage(kSmallImage, "can not fetch_byunion for small image");
}

std::pair<int64_t, std::shared_ptr<ResourceBase>> fetch_large_image() {
    return fetchImage(kLargeImage, "can not fetch_byunion for large image");
}

std::pair<MapCate2Rois, std::shared_ptr<ResourceBase>> fetch_classRois_largeImage() {
    return fetchRois<DetectorClassRois>(kClassRois,
                                        "can not fetch_byunion for detector class rois and large image",
                                        "MixImpl.cpp:77:fetch_classRois_largeImage");
}

std::pair<MapCate2Rois, std::shared_ptr<ResourceBase>> fetch_partRois_largeImage() {
    return fetchRois<DetectorPartRois>(kPartRois,
                                       "can not fetch_byunion for detector part rois and large image",
                                       "MixImpl.cpp:98:fetch_partRois_largeImage");
}

// Drops the image that came with the rois.
MapCate2Rois fetch_classRois() {
    return fetch_classRois_largeImage().first;
}

MapCate2Rois fetch_partRois() {
    return fetch_partRois_largeImage().first;
}

// Fetches every type and keeps one. The image is returned even when that type has no boxes.
std::pair<std::vector<ScoredBBox<float>>, std::shared_ptr<ResourceBase>> fetch_classRois_largeImage(
    unsigned long long type) {
    auto all = fetch_classRois_largeImage();
    return {pick<std::vector<ScoredBBox<float>>>(all.first, type), all.second};
}

std::pair<std::vector<ScoredBBox<float>>, std::shared_ptr<ResourceBase>> fetch_partRois_largeImage(
    unsigned long long type) {
    auto all = fetch_partRois_largeImage();
    return {pick<std::vector<ScoredBBox<float>>>(all.first, type), all.second};
}

std::vector<ScoredBBox<float>> fetch_classRois(unsigned long long type) {
    return fetch_classRois_largeImage(type).first;
}

std::vector<ScoredBBox<float>> fetch_partRois(unsigned long long type) {
    return fetch_partRois_largeImage(type).first;
}

std::pair<unsigned long long, std::shared_ptr<ScoredBBox<float>>> fetch_classMaxRoi() {
    return maxRoi(fetch_classRois());
}

std::pair<unsigned long long, std::shared_ptr<ScoredBBox<float>>> fetch_partMaxRoi() {
    return maxRoi(fetch_partRois());
}

std::shared_ptr<ScoredBBox<float>> fetch_classMaxRoi(unsigned long long type) {
    return maxRoi(fetch_classRois(type));
}

std::shared_ptr<ScoredBBox<float>> fetch_partMaxRoi(unsigned long long type) {
    return maxRoi(fetch_partRois(type));
}

// Among boxes that contain point, edges included, picks the one whose centre is nearest. The pair
// is that box's index and score, or -1 and -1 when no box contains the point.
std::pair<int, float> best_match_roi_by_point(const Point<float>& point,
                                              const std::vector<ScoredBBox<float>>& rois) {
    std::pair<int, float> result{-1, -1.0f};
    double best = std::numeric_limits<double>::max();
    for (size_t i = 0; i < rois.size(); ++i) {
        const BoundBox<float>& b = rois[i].box;
        if (point.x < b.x0 || point.x > b.x1 || point.y < b.y0 || point.y > b.y1) continue;
        const double d = std::hypot(double(point.x) - b.cx(), double(point.y) - b.cy());
        if (d < best) {
            best = d;
            result = {static_cast<int>(i), rois[i].score};
        }
    }
    return result;
}

// Across types, keeps the match whose score exceeds the best so far, starting from 0. A type with
// no containing box reports -1 and never wins, and neither does a box scoring 0 or less. Ties keep
// the earlier type.
std::tuple<unsigned long long, int, float> best_match_roi_by_point(const Point<float>& point,
                                                                   const MapCate2Rois& rois) {
    std::tuple<unsigned long long, int, float> result{0, -1, 0.0f};
    for (const auto& [type, boxes] : rois) {
        if (boxes.empty()) continue;
        const auto [index, score] = best_match_roi_by_point(point, boxes);
        if (score > std::get<2>(result)) result = {type, index, score};
    }
    return result;
}

// A face that fails the kFaceInBodyMinCoverage test gets float max, so it passes only a limit that
// large. Otherwise the distance is the smaller of the centre-x gap and 1.5 times the top-edge gap:
// gaps 0.05 and 0.02 give min(0.05, 0.03) = 0.03.
float distance_face2body(const BoundBox<float>& face, const BoundBox<float>& body) {
    if (face.compute_coverage_onself(body) < kFaceInBodyMinCoverage) return std::numeric_limits<float>::max();
    return std::min(std::fabs(face.cx() - body.cx()), 1.5f * std::fabs(face.y0 - body.y0));
}

std::pair<int, float> best_match_bodyroi_by_face(const BoundBox<float>& face,
                                                 const std::vector<BoundBox<float>>& bodies) {
    if (bodies.empty()) return {-1, std::numeric_limits<float>::infinity()};
    // The static reads the limit on the first call only, so a later configuration change is not
    // seen.
    static const float limit = threshold("threshold_distance_faceroi_bodyroi");
    return bestByDistance(face, bodies, limit, distance_face2body);
}

std::pair<int, float> best_match_roi_by_roi(const BoundBox<float>& roi,
                                            const std::vector<BoundBox<float>>& rois) {
    if (rois.empty()) return {-1, std::numeric_limits<float>::infinity()};
    static const float limit = threshold("threshold_distance_bodyroi_bodyroi");
    // The distance is 1 minus IoU, so a limit of 0.3 accepts boxes that overlap with an IoU of at
    // least 0.7.
    return bestByDistance(roi, rois, limit, [](const BoundBox<float>& a, const BoundBox<float>& b) {
        return 1 - a.compute_iou(b);
    });
}

std::pair<int, float> best_match_roi_with_customized_method(const std::vector<ScoredBBox<float>>& rois,
                                                            const RoiOrdering& before,
                                                            const RoiValue& value) {
    // FLT_MIN is the smallest positive float, not the lowest value, so an empty list reports a
    // tiny positive value with index -1.
    if (rois.empty()) return {-1, FLT_MIN};
    std::vector<int> order(rois.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    // Only the first is wanted: a partial selection is enough.
    const auto first =
        std::min_element(order.begin(), order.end(), [&](int a, int b) { return before(rois[a], rois[b]); });
    return {*first, value(rois[*first])};
}

std::tuple<unsigned long long, int, float> best_match_roi_with_customized_method(const MapCate2Rois& rois,
                                                                                 const RoiOrdering& before,
                                                                                 const RoiValue& value) {
    // A type wins only with a value above FLT_MIN and above every earlier type's value. Values of
    // zero or below are never chosen, and in that case the result stays type 0, index -1.
    std::tuple<unsigned long long, int, float> result{0, -1, FLT_MIN};
    for (const auto& [type, boxes] : rois) {
        if (boxes.empty()) continue;
        const auto [index, v] = best_match_roi_with_customized_method(boxes, before, value);
        if (v > std::get<2>(result)) result = {type, index, v};
    }
    return result;
}

// Anchor 0 keeps the centre. The top and bottom variants below pass -1 and 1, which shift the
// centre by half the spare height when the height is cut.
BoundBox<float> get_square_box_of_center(const BoundBox<float>& roi, bool landscape) {
    return squareBox(roi, landscape, 0);
}

BoundBox<float> get_square_box_of_top(const BoundBox<float>& roi, bool landscape) {
    return squareBox(roi, landscape, -1);
}

BoundBox<float> get_square_box_of_bottom(const BoundBox<float>& roi, bool landscape) {
    return squareBox(roi, landscape, 1);
}

void draw_rois(const std::shared_ptr<ImageBase>& image, const std::vector<BoundBox<float>>& rois,
               unsigned char c0, unsigned char c1, unsigned char c2) {
    // The line width kDrawWidth is a fraction of the image width, so lines scale with the image.
    for (const BoundBox<float>& b : rois)
        draw_rectangle(*image, {b.x0, b.y0}, {b.x1, b.y1}, c0, c1, c2, kDrawWidth);
}

void draw_rois(const std::shared_ptr<ImageBase>& image, const MapCate2Rois& rois) {
    // Boxes of types 1, 4096 and 1024 are drawn red, green and blue, and any other type is drawn
    // black.
    for (const auto& [type, boxes] : rois) {
        Rgb c{0, 0, 0};
        if (type == 1) c = {255, 0, 0};
        if (type == 4096) c = {0, 255, 0};
        if (type == 1024) c = {0, 0, 255};
        std::vector<BoundBox<float>> plain;
        for (const auto& b : boxes) plain.push_back(b.box);
        draw_rois(image, plain, c.r, c.g, c.b);
    }
}

void draw_rois(const std::shared_ptr<ImageBase>& image, const TrackerRois::TrackerBox& box) {
    draw_rois(image, std::vector<BoundBox<float>>{box.box}, 255, 255, 255);
}

void draw_marked_face_rois(const std::shared_ptr<ImageBase>& image,
                           const MarkedFaceRois::MarkedFaceRoi& face) {
    draw_rois(image, std::vector<BoundBox<float>>{face.box}, 0, 0, 255);
    // Landmarks are drawn in yellow on top of the blue face box.
    for (const Point<float>& p : face.landmarks) draw_point(*image, p, 255, 255, 0, kDrawWidth);
}

void draw_marked_face_rois(const std::shared_ptr<ImageBase>& image, const MarkedFaceRois& faces) {
    for (const auto& face : faces.faces) draw_marked_face_rois(image, face);
}
