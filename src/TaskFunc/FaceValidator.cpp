/*
 * Decides a target's face identity from the face and body boxes of one frame. `model` looks only
 * at faces inside an alive target's body box. When exactly one qualifies, it aligns that face and
 * either stores its recognition feature as the template, if there is none, or compares it with the
 * stored template. `validate` needs a template: for an alive target it tries `model` first, then
 * searches every large enough face of the frame for a single template match and the single body
 * box holding it, which refinds a lost target or moves a drifted body box. `getFaceSimilarity`
 * supplies the norms and cosines both use.
 */
#include "TaskFunc/FaceValidator.h"

#include <glog/logging.h>

#include <cmath>

#include "Modules/ModuleFaceAlign.h"
#include "Modules/ModuleFaceRecognition.h"

namespace {

// Below this similarity an aligned face with a valid feature is clearly
// another person.
constexpr float kOtherPersonSimilarity = 0.1f;

// Boxes are normalised to the frame, so a face a tenth of the frame wide and high has area 0.01.
float areaOf(const BoundBox<float>& b) {
    return (b.x1 - b.x0) * (b.y1 - b.y0);
}

}  // namespace

// Sums in double and returns {|a|, |b|, cos}; passing one feature twice yields its norm at [0].
// Example: a = (3, 4), b = (4, 3) gives norms 5 and 5, dot 24, cosine 0.96.
std::vector<float> getFaceSimilarity(std::shared_ptr<BlobGeneral<float>> feat1,
                                     std::shared_ptr<BlobGeneral<float>> feat2) {
    CHECK(feat1 && feat2) << "a face feature is missing";
    CHECK(feat1->count() == feat2->count()) << "";
    const float* a = feat1->data();
    const float* b = feat2->data();
    double sa = 0, sb = 0, dot = 0;
    for (int i = 0; i < feat1->count(); ++i) {
        sa += double(a[i]) * a[i];
        sb += double(b[i]) * b[i];
        dot += double(a[i]) * b[i];
    }
    const float na = static_cast<float>(std::sqrt(sa));
    const float nb = static_cast<float>(std::sqrt(sb));
    return {na, nb, static_cast<float>(dot) / na / nb};
}

int FaceValidator::model(TargetProperty& target, const std::shared_ptr<ImageBase>& image,
                         const std::vector<BoundBox<float>>& faces,
                         const std::shared_ptr<ModuleFaceAlign>& align,
                         const std::shared_ptr<ModuleFaceRecognition>& recognition,
                         std::vector<MarkedFaceRois::MarkedFaceRoi>* marked) const {
    // A lost target or any missing input gives kNothing, leaving the template and `marked`
    // untouched.
    if (!target.alive->alive || !image || faces.empty() || !align || !recognition) return kNothing;
    const BoundBox<float>& body = target.bodyRoi->roi;
    int qualifying = 0;
    BoundBox<float> face;
    // Only the last qualifying face is kept, and it is used only when it is the sole one: two
    // faces mostly inside one body box give kNothing.
    for (const BoundBox<float>& f : faces) {
        if (f.compute_coverage_onself(body) > Face2BodyMinCov && areaOf(f) > ActiveMinArea) {
            ++qualifying;
            face = f;
        }
    }
    if (qualifying != 1) return kNothing;

    // Alignment runs for the single face whether or not a template exists, and its result goes to
    // `marked` before any decision, so a badly aligned face is still reported.
    const MarkedFaceRois::MarkedFaceRoi aligned = align->network->run_once(image, face);
    if (marked) marked->push_back(aligned);

    // A template is learned only from a validly aligned face whose feature norm exceeds the
    // minimum; a weak feature is rejected and the template stays empty, so a later frame can try
    // again.
    if (!target.face->feat) {
        if (aligned.status != MarkedFaceRois::ALIGNED_VALID) return kNothing;
        LOG(INFO) << "Face Aligned";
        const auto feature = recognition->network->run_once(image, face);
        const float norm = getFaceSimilarity(feature, feature)[0];
        if (norm > L2NormMinForCreateModel) {
            LOG(INFO) << "Feat L2 -> " << norm;
            target.face->feat = feature;
            return kMatched;
        }
        LOG(ERROR) << "Feat L2 -> " << norm << ", feat invalid.";
        return kNothing;
    }

    const auto feature = recognition->network->run_once(image, face);
    const std::vector<float> sim = getFaceSimilarity(feature, target.face->feat);
    // A high similarity matches whatever the alignment status was.
    if (sim[2] > MatchedMinSimilarity) return kMatched;
    // Only a clearly low similarity from a validly aligned face with a strong new feature (sim[0])
    // counts as another person; anything else that fails is a plain mismatch.
    if (sim[2] < kOtherPersonSimilarity && aligned.status == MarkedFaceRois::ALIGNED_VALID) {
        return sim[0] > L2NormMinForCreateModel ? kOtherPerson : kMismatch;
    }
    return kMismatch;
}

int FaceValidator::validate(TargetProperty& target, const std::shared_ptr<ImageBase>& image,
                            const std::vector<BoundBox<float>>& faces,
                            const std::vector<BoundBox<float>>& bodies,
                            const std::shared_ptr<ModuleFaceAlign>& align,
                            const std::shared_ptr<ModuleFaceRecognition>& recognition,
                            std::vector<MarkedFaceRois::MarkedFaceRoi>* marked) const {
    if (!target.face->feat) return kNothing;
    const bool alive = target.alive->alive;
    bool exclude = false;
    int provisional = kNothing;
    if (alive) {
        // Since the template exists here, `model` only compares. A match returns at once; any
        // failure sets `exclude`, so the faces in the current body box that just failed are
        // skipped below. Only kOtherPerson leaves kMismatch as the fallback, and kMismatch leaves
        // kNothing.
        const int r = model(target, image, faces, align, recognition, marked);
        if (r > 0) return r;
        exclude = r != kNothing;
        provisional = r == kOtherPerson ? kMismatch : kNothing;
    }
    if (bodies.empty() || faces.empty()) return provisional;
    if (!image || !align || !recognition) return provisional;

    const BoundBox<float> current = target.bodyRoi->roi;
    std::vector<BoundBox<float>> candidates;
    for (const BoundBox<float>& f : faces) {
        if (ActiveMinArea > areaOf(f)) continue;
        if (exclude && f.compute_coverage_onself(current) > Face2BodyMinCov) continue;
        // Alignments made here are not added to `marked`.
        if (UseAlign4Validate && align->network->run_once(image, f).status != MarkedFaceRois::ALIGNED_VALID)
            continue;
        candidates.push_back(f);
    }
    if (candidates.empty()) return provisional;

    int matches = 0;
    BoundBox<float> matchedFace;
    float matchedScore = 0;
    for (const BoundBox<float>& f : candidates) {
        const std::vector<float> sim =
            getFaceSimilarity(recognition->network->run_once(image, f), target.face->feat);
        // A feature whose norm is not above the minimum scores 0 and cannot pass a non-negative
        // match threshold.
        const float score = sim[0] > L2NormMinForCreateModel ? sim[2] : 0.0f;
        if (score > MatchedMinSimilarity) {
            ++matches;
            matchedFace = f;
            matchedScore = score;
        }
    }
    // Several template matches are ambiguous, so none of them is used.
    if (matches > 1) {
        LOG(ERROR) << "Found " << matches << " Faces with similarity > " << MatchedMinSimilarity;
        return provisional;
    }
    if (matches == 0) return provisional;

    int underFace = 0;
    BoundBox<float> matchedBody;
    for (const BoundBox<float>& b : bodies) {
        // The matched face must lie mostly inside exactly one body box.
        if (matchedFace.compute_coverage_onself(b) > Face2BodyMinCov) {
            ++underFace;
            matchedBody = b;
        }
    }
    if (underFace != 1) {
        LOG(ERROR) << "Found Face with similarity > " << MatchedMinSimilarity
                   << ", but cannot found matched body roi.";
        return provisional;
    }

    const float iou = matchedBody.compute_iou(current);
    // A lost target is revived on the matched body whatever the overlap with its old box.
    if (!alive) {
        target.alive->alive = true;
        target.bodyRoi->roi = matchedBody;
        return kRefound;
    }
    // For an alive target, a low IoU means the match stands elsewhere than the tracked box, so the
    // box jumps there; a high IoU leaves the box and returns the fallback.
    if (iou < BodyMaxIOUForUpdateLocation) {
        target.bodyRoi->roi = matchedBody;
        LOG(WARNING) << "Face Corrected with Similarity = " << matchedScore;
        return kCorrected;
    }
    return provisional;
}
