#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelo_core/BoundBox.h"
#include "kelo_core/Image.h"
#include "kelo_core/MarkedFaceRoi.h"
#include "kelo_core/Resource.h"
#include "kelo_util/FrameResources.h"

// Reads of the newest frame's data from the frame resource store, and the
// box matching rules of the target selection and the controller task. No
// function keeps state beyond a few values read once; all run on the
// caller's thread and return copies or shared handles.

// Detections by detector type bit.
using MapCate2Rois = std::unordered_map<unsigned long long, std::vector<ScoredBBox<float>>>;

// Frame id and image resource; (-1, empty) when no frame holds the image.
std::pair<int64_t, std::shared_ptr<ResourceBase>> fetch_small_image();
std::pair<int64_t, std::shared_ptr<ResourceBase>> fetch_large_image();

// The detections of the newest frame that has them (with its large image);
// empty when none has.
std::pair<MapCate2Rois, std::shared_ptr<ResourceBase>> fetch_classRois_largeImage();
std::pair<MapCate2Rois, std::shared_ptr<ResourceBase>> fetch_partRois_largeImage();
MapCate2Rois fetch_classRois();
MapCate2Rois fetch_partRois();
// Those of one type (empty when the detector did not report the type).
std::pair<std::vector<ScoredBBox<float>>, std::shared_ptr<ResourceBase>> fetch_classRois_largeImage(
    unsigned long long type);
std::pair<std::vector<ScoredBBox<float>>, std::shared_ptr<ResourceBase>> fetch_partRois_largeImage(
    unsigned long long type);
std::vector<ScoredBBox<float>> fetch_classRois(unsigned long long type);
std::vector<ScoredBBox<float>> fetch_partRois(unsigned long long type);

// The detections inside `crop` (frame coordinates) of the newest large
// image, found by running the detector on that crop alone, in frame
// coordinates; empty when no frame has a large image. Calls of one function
// are serialised (they share its working memory); the class and the part
// function may run at the same time.
MapCate2Rois fetch_classRois_by_crop(const BoundBox<float>& crop);
MapCate2Rois fetch_partRois_by_crop(const BoundBox<float>& crop);
std::vector<ScoredBBox<float>> fetch_classRois_by_crop(const BoundBox<float>& crop, unsigned long long type);
std::vector<ScoredBBox<float>> fetch_partRois_by_crop(const BoundBox<float>& crop, unsigned long long type);

// The largest detection over all types with its type, (0, empty) when there
// is none; or of one type (empty when none).
std::pair<unsigned long long, std::shared_ptr<ScoredBBox<float>>> fetch_classMaxRoi();
std::pair<unsigned long long, std::shared_ptr<ScoredBBox<float>>> fetch_partMaxRoi();
std::shared_ptr<ScoredBBox<float>> fetch_classMaxRoi(unsigned long long type);
std::shared_ptr<ScoredBBox<float>> fetch_partMaxRoi(unsigned long long type);

// Among the boxes holding the point (edges included) the one whose centre is
// nearest; an earlier box keeps a tie. (index, score), (-1, -1) for none.
std::pair<int, float> best_match_roi_by_point(const Point<float>& point,
                                              const std::vector<ScoredBBox<float>>& rois);
// Across types the hit with the highest score above 0; (0, -1, 0) for none.
std::tuple<unsigned long long, int, float> best_match_roi_by_point(const Point<float>& point,
                                                                   const MapCate2Rois& rois);

// How well a face sits on a body: the largest float unless 95 % of the face
// lies in the body, else the smaller of the horizontal centre offset and 1.5
// times the offset of the top edges.
float distance_face2body(const BoundBox<float>& face, const BoundBox<float>& body);
// The body nearest the face within "threshold_distance_faceroi_bodyroi":
// (index, distance), (-1, +inf) for none.
std::pair<int, float> best_match_bodyroi_by_face(const BoundBox<float>& face,
                                                 const std::vector<BoundBox<float>>& bodies);
// The same with 1 - IoU and "threshold_distance_bodyroi_bodyroi".
std::pair<int, float> best_match_roi_by_roi(const BoundBox<float>& roi,
                                            const std::vector<BoundBox<float>>& rois);

using RoiOrdering = std::function<bool(const ScoredBBox<float>&, const ScoredBBox<float>&)>;
using RoiValue = std::function<float(const ScoredBBox<float>&)>;
// The first box under `before` with its value; (-1, FLT_MIN) for none.
std::pair<int, float> best_match_roi_with_customized_method(const std::vector<ScoredBBox<float>>& rois,
                                                            const RoiOrdering& before, const RoiValue& value);
// Across types the winner of the greatest value; (0, -1, FLT_MIN) for none.
std::tuple<unsigned long long, int, float> best_match_roi_with_customized_method(const MapCate2Rois& rois,
                                                                                 const RoiOrdering& before,
                                                                                 const RoiValue& value);

// The box inside `roi` that is square in pixels of a 16:9 (landscape) or 9:16
// frame, centred on it or on its top or bottom edge.
BoundBox<float> get_square_box_of_center(const BoundBox<float>& roi, bool landscape);
BoundBox<float> get_square_box_of_top(const BoundBox<float>& roi, bool landscape);
BoundBox<float> get_square_box_of_bottom(const BoundBox<float>& roi, bool landscape);

// Debug drawing: boxes in the given RGB colour; boxes by type in the colour
// of their type (1 red, 4096 green, 1024 blue, others black); the tracker's
// box in white; marked faces as a blue box with yellow landmarks.
void draw_rois(const std::shared_ptr<ImageBase>& image, const std::vector<BoundBox<float>>& rois,
               unsigned char c0, unsigned char c1, unsigned char c2);
void draw_rois(const std::shared_ptr<ImageBase>& image, const MapCate2Rois& rois);
void draw_rois(const std::shared_ptr<ImageBase>& image, const TrackerRois::TrackerBox& box);
void draw_marked_face_rois(const std::shared_ptr<ImageBase>& image,
                           const MarkedFaceRois::MarkedFaceRoi& face);
void draw_marked_face_rois(const std::shared_ptr<ImageBase>& image, const MarkedFaceRois& faces);
