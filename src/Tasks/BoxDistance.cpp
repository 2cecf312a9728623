/*
 * Estimates a subject's distance from its normalised box and scores it. Faces and heads use a
 * power law of the box's geometric-mean side; humans take the smaller of a height and a width
 * estimate; hands, animals and other kinds divide a constant by the longer side.
 * get_distance_of_bbox picks the estimate by the result-item code. The score is a linear ramp.
 */
#include "Tasks/BoxDistance.h"

#include <algorithm>
#include <cmath>

namespace {

// Estimate constants; the size-ratio ones are single precision on purpose,
// the power laws are fitted in double.
constexpr double kFaceScale = 16.327;
constexpr double kFacePower = -1.007;
constexpr double kHeadScale = 22.919;
constexpr double kHeadPower = -1.044;
constexpr float kHand = 11.170213f;
constexpr float kCat = 23.952097f;
constexpr float kDog = 35.928146f;
constexpr float kHorse = 101.79641f;
constexpr float kGeneral = 17.964073f;
constexpr float kHumanByHeight = 170.21277f;
constexpr float kHumanByWidth = 23.952097f;

// Item types of the per-frame result, as the dispatcher takes them.
enum DistanceCode : int {
    kHuman = 2,
    kCatCode = 3,
    kDogCode = 4,
    kHorseCode = 5,
    kFace = 6,
    kHead = 7,
    kHandCode = 8
};

// When width and height are equal, the width is returned.
float longer_side(const BoundBox<float>& box) {
    const float w = box.width();
    const float h = box.height();
    return h > w ? h : w;
}

// Example for a 0.2 x 0.2 face: side 0.2, then 16.327 * 0.2^-1.007, about 82.6.
float power_law(double scale, double power, const BoundBox<float>& box) {
    const float side = std::sqrt(box.width() * box.height());
    return static_cast<float>(scale * std::pow(static_cast<double>(side), power));
}

// Example for a cat box of 0.1 x 0.2: 23.952097 / 0.2 * 1.0 is about 119.8.
float size_ratio(float constant, const BoundBox<float>& box) {
    return constant / longer_side(box) * get_factor_of_distance_prediction();
}

// 1 - (upper - d) * 0.1 with one rounding, 0 below `lower`, 1 from `upper` on.
float ramp_score(float distance, float lower, float upper) {
    if (distance < lower) return 0.0f;
    // The slope is 0.1 per unit whatever the span. Bounds 40 and 50 give 0.5 at 45 and 0 at 40.
    // Bounds 55 and 60 start at 0.5.
    if (distance < upper) return std::fma(-(upper - distance), 0.1f, 1.0f);
    return 1.0f;
}

}  // namespace

float get_factor_of_distance_prediction() {
    return 1.0f;
}

float get_distance_of_bbox_face(const BoundBox<float>& box) {
    return power_law(kFaceScale, kFacePower, box);
}

float get_distance_of_bbox_head(const BoundBox<float>& box) {
    return power_law(kHeadScale, kHeadPower, box);
}

float get_distance_of_bbox_hand(const BoundBox<float>& box) {
    return size_ratio(kHand, box);
}

float get_distance_of_bbox_cat(const BoundBox<float>& box) {
    return size_ratio(kCat, box);
}

float get_distance_of_bbox_dog(const BoundBox<float>& box) {
    return size_ratio(kDog, box);
}

float get_distance_of_bbox_horse(const BoundBox<float>& box) {
    return size_ratio(kHorse, box);
}

float get_distance_of_bbox_general(const BoundBox<float>& box) {
    return size_ratio(kGeneral, box);
}

float get_distance_of_bbox_human(const BoundBox<float>& box) {
    const float f = get_factor_of_distance_prediction();
    // Example with w 0.2 and h 0.8: 170.21277 / 0.8 is about 212.8, and 23.952097 / 0.2 is about
    // 119.8. The width estimate wins, unlike longer_side, which would take the height.
    return std::min(kHumanByHeight / box.height() * f, kHumanByWidth / box.width() * f);
}

// The cases match DistanceCode, so codes 0, 1 or 9, for example, fall to the general estimate.
float get_distance_of_bbox(int type, const BoundBox<float>& box) {
    switch (type) {
        case kHuman:
            return get_distance_of_bbox_human(box);
        case kCatCode:
            return get_distance_of_bbox_cat(box);
        case kDogCode:
            return get_distance_of_bbox_dog(box);
        case kHorseCode:
            return get_distance_of_bbox_horse(box);
        case kFace:
            return get_distance_of_bbox_face(box);
        case kHead:
            return get_distance_of_bbox_head(box);
        case kHandCode:
            return get_distance_of_bbox_hand(box);
        default:
            return get_distance_of_bbox_general(box);
    }
}

float get_distance_score_of_bbox(float distance) {
    return ramp_score(distance, 40.0f, 50.0f);
}

// This uses the same ramp as the box score, so at 55 the score jumps straight from 0 to 0.5.
float get_distance_score_of_target(float distance) {
    return ramp_score(distance, 55.0f, 60.0f);
}
