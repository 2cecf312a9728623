#include "Modules/ModuleLSD.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "Modules/Factories.h"
#include "kelo_core/Clock.h"
#include "kelo_util/ParamStore.h"

namespace {

// How near a box edge must lie to a seam to count as cut by it: project_onbox_undo
// of a box clipped to its quadrant puts the edge on the seam up to rounding.
constexpr float kOnSeam = 1e-6f;

// a and b meet on the line v = s (a seam across the axis whose lower and
// upper edges are lo0, hi0 and lo1, hi1) and lie on both sides of it.
bool meetOn(float s, float lo0, float hi0, float lo1, float hi1) {
    return std::max(lo0, lo1) <= s + kOnSeam && std::min(hi0, hi1) >= s - kOnSeam &&
           std::min(lo0, lo1) < s - kOnSeam && std::max(hi0, hi1) > s + kOnSeam;
}

// a and b share a stretch of one of the seams, one on each side of it (a
// box already joined across the seam counts as both sides).
bool cutBySeam(const BoundBox<float>& a, const BoundBox<float>& b, const std::vector<float>& xSeams,
               const std::vector<float>& ySeams) {
    const float sharedY = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
    const float sharedX = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
    for (const float s : xSeams) {
        if (sharedY > 0 && meetOn(s, a.x0, a.x1, b.x0, b.x1)) return true;
    }
    for (const float s : ySeams) {
        if (sharedX > 0 && meetOn(s, a.y0, a.y1, b.y0, b.y1)) return true;
    }
    return false;
}

}  // namespace

std::vector<ScoredBBox<float>> join_at_seams(std::vector<ScoredBBox<float>> spots,
                                             const std::vector<BoundBox<float>>& quadrants) {
    std::vector<float> xSeams, ySeams;
    for (const BoundBox<float>& q : quadrants) {
        if (q.x0 > 0 && q.x0 < 1) xSeams.push_back(q.x0);
        if (q.y0 > 0 && q.y0 < 1) ySeams.push_back(q.y0);
    }
    // How many pieces each box joins, so that a spot cut in four by the
    // point where the quadrants meet gets the mean of its four scores.
    std::vector<int> pieces(spots.size(), 1);
    bool joined = true;
    while (joined) {
        joined = false;
        for (size_t i = 0; i < spots.size() && !joined; ++i) {
            for (size_t j = i + 1; j < spots.size() && !joined; ++j) {
                const BoundBox<float>& a = spots[i].box;
                const BoundBox<float>& b = spots[j].box;
                if (!cutBySeam(a, b, xSeams, ySeams)) continue;
                const int n = pieces[i] + pieces[j];
                const float score = (spots[i].score * pieces[i] + spots[j].score * pieces[j]) / n;
                spots[i] =
                    ScoredBBox<float>(score, BoundBox<float>(std::min(a.x0, b.x0), std::min(a.y0, b.y0),
                                                             std::max(a.x1, b.x1), std::max(a.y1, b.y1)));
                pieces[i] = n;
                spots.erase(spots.begin() + static_cast<std::ptrdiff_t>(j));
                pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(j));
                joined = true;
            }
        }
    }
    return spots;
}

ModuleLSD::ModuleLSD() {
    LOG(WARNING) << "Module LSD ctor.";
    networkLSD =
        produce_NetworkSpecific<NetworkLSD>(NetworkLSD::kNetworkId, "Modules/ModuleLSD:10:ModuleLSD");
    networkLSDVert =
        produce_NetworkSpecific<NetworkLSDVert>(NetworkLSDVert::kNetworkId, "Modules/ModuleLSD:11:ModuleLSD");
    lsdParam = std::make_shared<LSDParam>(true, 512, 288);
}

std::vector<BoundBox<float>> ModuleLSD::get_crop_roi_vec() const {
    static const std::vector<BoundBox<float>> quadrants = {
        {0, 0, 0.5f, 0.5f}, {0.5f, 0, 1, 0.5f}, {0, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 1, 1}};
    return quadrants;
}

std::vector<ScoredBBox<float>> ModuleLSD::run_once(const std::shared_ptr<ImageBase>& frame) {
    const std::vector<BoundBox<float>> quadrants = get_crop_roi_vec();
    const bool landscape = frame->height() < frame->width();
    Clock<> clock;
    clock.reset();
    std::vector<ScoredBBox<float>> gathered;
    for (const BoundBox<float>& quadrant : quadrants) {
        const SpotResult found =
            landscape ? networkLSD->run_once(frame, quadrant) : networkLSDVert->run_once(frame, quadrant);
        const auto spots = found.find(0);
        if (spots != found.end()) gathered.insert(gathered.end(), spots->second.begin(), spots->second.end());
    }
    LOG(WARNING) << "############################# LSD process elapsed " << clock.elapsed_ms() << " ms.";
    const std::vector<ScoredBBox<float>> joined = join_at_seams(std::move(gathered), quadrants);
    std::deque<ScoredBBox<float>> queue(joined.begin(), joined.end());
    std::vector<ScoredBBox<float>> merged = lsdParam->nms_vote(queue, kMergeNms, kMergeVote);
    const auto area = [](const ScoredBBox<float>& s) {
        return (s.box.x1 - s.box.x0) * (s.box.y1 - s.box.y0);
    };
    std::sort(merged.begin(), merged.end(),
              [&](const ScoredBBox<float>& a, const ScoredBBox<float>& b) { return area(a) > area(b); });
    static const float minArea =
        static_cast<float>(singleton_ParamStore(true)->fetch_single("LSD_Min_Area", 0.0));
    std::vector<ScoredBBox<float>> result;
    for (const ScoredBBox<float>& s : merged) {
        if (area(s) >= minArea) result.push_back(s);
    }
    return result;
}

std::shared_ptr<ModuleLSD> produce_module_lsd() {
    static const auto module = std::make_shared<ModuleLSD>();
    return module;
}
