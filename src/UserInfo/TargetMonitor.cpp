/*
 * Judges whether a tracked target is still valid. TargetChecker keeps a sliding window of
 * pass/fail outcomes and turns it into an alive verdict and a failure fraction. TargetMonitor
 * builds six rules from a ParamStore's TargetMonitor_* keys, reports alive only when all six are
 * alive, and takes the largest of their loss scores. One monitor per orientation is built on first
 * use and chosen by the frame reader's current orientation.
 */
#include "UserInfo/TargetMonitor.h"

#include <glog/logging.h>

#include <algorithm>

#include "kelo_util/FrameReader.h"
#include "kelo_util/ParamStore.h"

TargetChecker::TargetChecker(bool enabled, int windowSize)
    : enabled(enabled), windowSize_(checked_window(windowSize)) {}

int TargetChecker::checked_window(int windowSize) {
    if (windowSize >= 1) return windowSize;
    // A window of none would never fill (the rule would pop an empty history).
    LOG(ERROR) << "target check window " << windowSize << " below 1, taken as 1";
    return 1;
}

// Trims to window - 1 before the push, so the history never exceeds the window, also after resize
// shrinks it; until the window first fills, alive keeps its earlier value. With window 3 and
// history [F, F, T], three failures give [F, T, F] and [T, F, F], both alive, and then [F, F, F],
// not alive.
void TargetChecker::update(bool pass) {
    const size_t window = static_cast<size_t>(windowSize_.load());
    while (history_.size() >= window) history_.pop_front();
    history_.push_back(pass);
    if (history_.size() < window) return;
    if (pass) {
        alive_.store(true);
    } else {
        alive_.store(std::find(history_.begin(), history_.end(), true) != history_.end());
    }
}

void TargetChecker::reset() {
    history_.clear();
    // A cleared history counts as alive until the window fills again.
    alive_.store(true);
}

float TargetChecker::loss_score() const {
    if (history_.empty() || !enabled.load()) return 0;
    // With four outcomes of which one failed, the score is 1 / 4 = 0.25.
    const auto failed = std::count(history_.begin(), history_.end(), false);
    return static_cast<float>(failed) / static_cast<float>(history_.size());
}

void TargetChecker::resize(int windowSize) {
    windowSize_.store(checked_window(windowSize));
}

namespace {

bool flag(const ParamStore& params, const std::string& key) {
    // The value is truncated toward zero before the test, so 0.9 reads as off and only 1 or more
    // reads as on.
    return static_cast<int>(params.fetch_single(key, 0.0)) > 0;
}

int window(const ParamStore& params, const std::string& key) {
    // A value below 1 becomes a window of 1 in checked_window, with an error log.
    return static_cast<int>(params.fetch_single(key, 0.0));
}

float value(const ParamStore& params, const std::string& key) {
    return static_cast<float>(params.fetch_single(key, 0.0));
}

template <typename Rule>
std::shared_ptr<Rule> rule(const ParamStore& params, const std::string& name) {
    // Keys follow the pattern TargetMonitor_<name>_Enable and TargetMonitor_<name>_Size, so the
    // RLC rule reads TargetMonitor_RLC_Enable and TargetMonitor_RLC_Size.
    return std::make_shared<Rule>(flag(params, "TargetMonitor_" + name + "_Enable"),
                                  window(params, "TargetMonitor_" + name + "_Size"));
}

}  // namespace

TargetMonitor::TargetMonitor(bool landscape) : TargetMonitor(*singleton_ParamStore(landscape)) {}

TargetMonitor::TargetMonitor(const ParamStore& params)
    : scoreResponse(rule<TargetCheckRule_ScoreResponse>(params, "ScoreResponse")),
      targetSize(rule<TargetCheckRule_TargetSize>(params, "TargetSize")),
      aspectRatio(rule<TargetCheckRule_TargetAspectRatio>(params, "TargetAspectRatio")),
      covDetectBoxes(rule<TargetCheckRule_TargetCovDetectBoxes>(params, "TargetCovDetBoxes")),
      posDrift(rule<TargetCheckRule_TargetDriftToRefPosition>(params, "PosDrift")),
      regionLimit(rule<TargetCheckRule_RLC>(params, "RLC")) {
    targetSize->minSize = value(params, "TargetMonitor_TargetSize_MinSize");
    aspectRatio->minVal = value(params, "TargetMonitor_TargetAspectRatio_MinVal");
    aspectRatio->maxVal = value(params, "TargetMonitor_TargetAspectRatio_MaxVal");
    covDetectBoxes->minCov = value(params, "TargetMonitor_TargetCovDetBoxes_MinCov");
    posDrift->minPitchDrift = value(params, "TargetMonitor_PosDrift_MinPitchDrift");
    posDrift->minPanDrift = value(params, "TargetMonitor_PosDrift_MinPanDrift");
    posDrift->isOR = flag(params, "TargetMonitor_PosDrift_IsOR");
}

bool TargetMonitor::isAlive() const {
    const bool verdicts[] = {scoreResponse->alive(),  targetSize->alive(), aspectRatio->alive(),
                             covDetectBoxes->alive(), posDrift->alive(),   regionLimit->alive()};
    static const char* const kLines[] = {
        "Target Validity Check Failed: Score Response Check failed.",
        "Target Validity Check Failed: Target Size Check failed.",
        "Target Validity Check Failed: Target Aspect Ratio Check failed.",
        "Target Validity Check Failed: Target Coverage to Detection Boxes Check failed.",
        "Target Validity Check Failed: Target Position Drift Check failed.",
        "Target Validity Check Failed: Target Region Limit Reached.",
    };
    // Every verdict is computed and every failed check is logged, rather than stopping at the
    // first failure.
    bool all = true;
    for (size_t i = 0; i < 6; ++i) {
        if (!verdicts[i]) {
            LOG(WARNING) << kLines[i];
            all = false;
        }
    }
    return all;
}

void TargetMonitor::reset() {
    scoreResponse->reset();
    targetSize->reset();
    aspectRatio->reset();
    covDetectBoxes->reset();
    posDrift->reset();
    regionLimit->reset();
}

// The worst of the six rules decides the score.
float TargetMonitor::loss_score() const {
    return std::max({scoreResponse->loss_score(), targetSize->loss_score(), aspectRatio->loss_score(),
                     covDetectBoxes->loss_score(), posDrift->loss_score(), regionLimit->loss_score()});
}

namespace {

struct Monitors {
    TargetMonitor::Ptr landscape = std::make_shared<TargetMonitor>(true);
    TargetMonitor::Ptr portrait = std::make_shared<TargetMonitor>(false);
};

const Monitors& monitors() {
    // A function-local static, so both monitors are built together on the first call, each from
    // its own orientation's ParamStore.
    static const Monitors both;
    return both;
}

}  // namespace

TargetMonitor::Ptr singleton_TargetMonitor(bool landscape) {
    return landscape ? monitors().landscape : monitors().portrait;
}

TargetMonitor::Ptr singleton_TargetMonitor() {
    // The orientation is read on each call, so the returned monitor follows any change of frame
    // orientation.
    return singleton_TargetMonitor(singleton_FrameReader()->is_landscape());
}
