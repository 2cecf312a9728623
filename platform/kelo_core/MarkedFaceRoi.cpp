/*
 * Scores how frontal a face is from its five landmarks, guarding each ratio against a zero
 * denominator.
 */
#include "kelo_core/MarkedFaceRoi.h"

#include <algorithm>
#include <cmath>

std::pair<float, float> MarkedFaceRois::MarkedFaceRoi::alignDegree() const {
    // Fewer than five landmarks give 0, 0; any landmarks past the fifth are ignored.
    if (landmarks.size() < 5) return {0.0f, 0.0f};
    const Point<float>& leftEye = landmarks[0];
    const Point<float>& rightEye = landmarks[1];
    const Point<float>& nose = landmarks[2];
    const Point<float>& leftMouth = landmarks[3];
    const Point<float>& rightMouth = landmarks[4];

    const float dL = std::fabs(nose.x - leftEye.x);
    const float dR = std::fabs(rightEye.x - nose.x);
    const float hSum = dL + dR;
    // E.g. dL 0.1 and dR 0.3 give 1 - 0.2/0.4 = 0.5, and equal distances give 1.
    const float horizontal = hSum > 0 ? 1.0f - std::fabs(dL - dR) / hSum : 0.0f;

    const float eyeLine = (leftEye.y + rightEye.y) / 2;
    const float mouthLine = (leftMouth.y + rightMouth.y) / 2;
    const float a = std::fabs(nose.y - eyeLine);
    const float b = std::fabs(mouthLine - nose.y);
    const float vMax = std::max(a, b);
    // The smaller over the larger keeps the degree within 0 to 1; e.g. a 0.2 and b 0.1 give 0.5.
    const float vertical = vMax > 0 ? std::min(a, b) / vMax : 0.0f;
    return {horizontal, vertical};
}
