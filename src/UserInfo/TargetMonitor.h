#pragma once

#include <atomic>
#include <deque>
#include <memory>

// Whether the followed target is still valid: six rules, each remembering a
// window of pass/fail results and failing only when a whole window failed.
// The controller task feeds them once per frame and asks isAlive(); history
// updates and resets all run on its pipeline thread, so the history has no
// lock. The enabled flag, window size and verdict are atomics for readers.
class TargetChecker {
public:
    using Ptr = std::shared_ptr<TargetChecker>;

    // A window below 1 is taken as 1 (with an ERROR): a rule needs at least
    // one result to judge.
    TargetChecker(bool enabled, int windowSize);
    virtual ~TargetChecker() = default;

    virtual void update(bool pass);
    virtual bool alive() const { return alive_.load(); }
    // Empty history, alive; enabled and window size stay.
    virtual void reset();
    // The share of failed results in the history; 0 when empty or disabled.
    virtual float loss_score() const;
    virtual void resize(int windowSize);

    std::atomic<bool> enabled;

private:
    static int checked_window(int windowSize);

    std::atomic<int> windowSize_;
    std::deque<bool> history_;
    std::atomic<bool> alive_{true};
};

class TargetCheckRule_ScoreResponse : public TargetChecker {
public:
    using TargetChecker::TargetChecker;
};

class TargetCheckRule_TargetSize : public TargetChecker {
public:
    using TargetChecker::TargetChecker;
    float minSize = 0;
};

// Passes while minVal < height / width < maxVal of the normalised body box.
class TargetCheckRule_TargetAspectRatio : public TargetChecker {
public:
    using TargetChecker::TargetChecker;
    float minVal = 0;
    float maxVal = 0;
};

class TargetCheckRule_TargetCovDetectBoxes : public TargetChecker {
public:
    using TargetChecker::TargetChecker;
    float minCov = 0;
};

class TargetCheckRule_TargetDriftToRefPosition : public TargetChecker {
public:
    using TargetChecker::TargetChecker;
    float minPitchDrift = 0;
    float minPanDrift = 0;
    bool isOR = false;
};

// Region limit: passes while the controller has not reached its limit.
class TargetCheckRule_RLC : public TargetChecker {
public:
    using TargetChecker::TargetChecker;
};

class ParamStore;

class TargetMonitor {
public:
    using Ptr = std::shared_ptr<TargetMonitor>;

    // Built from the "TargetMonitor_*" tunables of the parameter store of
    // the orientation (landscape when true).
    explicit TargetMonitor(bool landscape);
    explicit TargetMonitor(const ParamStore& params);

    // Logs a WARNING per failed rule, in the fixed order; true when none failed.
    bool isAlive() const;
    void reset();
    float loss_score() const;

    const std::shared_ptr<TargetCheckRule_ScoreResponse> scoreResponse;
    const std::shared_ptr<TargetCheckRule_TargetSize> targetSize;
    const std::shared_ptr<TargetCheckRule_TargetAspectRatio> aspectRatio;
    const std::shared_ptr<TargetCheckRule_TargetCovDetectBoxes> covDetectBoxes;
    const std::shared_ptr<TargetCheckRule_TargetDriftToRefPosition> posDrift;
    const std::shared_ptr<TargetCheckRule_RLC> regionLimit;
};

// Both monitors are built on the first call (landscape first).
TargetMonitor::Ptr singleton_TargetMonitor(bool landscape);
// The monitor of the frame reader's current orientation.
TargetMonitor::Ptr singleton_TargetMonitor();
