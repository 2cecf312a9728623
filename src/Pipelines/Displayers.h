#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "TaskFunc/Displayer.h"
#include "kelo_core/Clock.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/Publisher.h"

// The overlay switches, each read from "AIInfoPushCfg/<name>".
enum class DisplayInfoEnum : int {
    DetectorROIs = 0,
    TrackerROIs = 1,
    FacePoints = 2,
    TargetROIs = 3,
    EyePoints = 4,
    Composition = 5,
};

// Forwards every call to the displayers listed under "Displayers" in the
// configuration (each "<name>/enable"); the list is fixed at construction.
class DisplayerAll : public Displayer {
public:
    explicit DisplayerAll(const ParamCfg::Ptr& cfg);
    // Over the given members, for tests.
    explicit DisplayerAll(std::vector<Displayer::Ptr> members) : members_(std::move(members)) {}

    size_t size() const { return members_.size(); }

    void push(const std::map<int, TargetProperty>& targets) override;
    void push(const ResourceMap& resources) override;
    void push(datashared::RoiInfo_RoiType type, const std::vector<float>& box, double parameter) override;
    using Displayer::push;
    void push(const datashared::ComPointInfo& point) override;
    void push(const datashared::EyesNoseInfo& eyesNose) override;
    void push_finished(long long frameNumber, const BoundBox<float>& viewBox) override;
    void push(const std::vector<datashared::RoiInfo>& rois) override;

private:
    std::vector<Displayer::Ptr> members_;
};

// Gathers everything pushed between two push_finished calls into one
// datashared::DisplayInfo and publishes it, serialised, at push_finished.
// Owns the watchdog thread "displayer": a record that no push_finished
// closes for more than 10 s (on the time source) is dropped with an ERROR.
// Every push may come from any thread; the destructor stops the watchdog.
class DisplayerDebug : public Displayer {
public:
    // The switches come from `cfg` (the main configuration by default); each
    // must hold exactly one value.
    explicit DisplayerDebug(Publisher::Ptr publisher, const ParamCfg::Ptr& cfg = singleton_ParamCfg());
    ~DisplayerDebug() override;

    void push(const std::map<int, TargetProperty>& targets) override;
    void push(const ResourceMap& resources) override;
    void push(datashared::RoiInfo_RoiType type, const std::vector<float>& box, double parameter) override;
    using Displayer::push;
    void push(const datashared::ComPointInfo& point) override;
    void push(const datashared::EyesNoseInfo& eyesNose) override;
    void push_finished(long long frameNumber, const BoundBox<float>& viewBox) override;
    void push(const std::vector<datashared::RoiInfo>& rois) override;

    bool switched_on(DisplayInfoEnum which) const;

    // The watchdog's check period and the silence it reports.
    static constexpr double kStallSeconds = 10.0;

private:
    void watchdog();
    // The caller holds mutex_.
    void pushDetectorRois(const std::shared_ptr<ResourceBase>& resource);
    void pushTrackerRois(const std::shared_ptr<ResourceBase>& resource);
    void pushMarkedFaces(const std::shared_ptr<ResourceBase>& resource);

    Publisher::Ptr publisher_;
    datashared::DisplayInfo info_;
    std::unordered_map<int, bool> switches_;
    std::mutex mutex_;
    Clock<> clock_;
    // Detector types without an overlay type, reported once each.
    std::set<uint64_t> unknownTypes_;

    std::atomic<bool> stop_{false};
    timesource::Sleeper sleeper_;
    std::shared_ptr<std::thread> watchdog_;
};

// The process's displayer, made on first call from the main configuration.
Displayer::Ptr singleton_Displayer();
// A new DisplayerAll over the main configuration.
Displayer::Ptr produce_Displayer();
