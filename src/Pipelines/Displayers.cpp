/*
 * Collects a frame's overlay data (detector, tracker and target boxes, face landmarks, eye points,
 * composition points) and publishes it as one serialised record when the frame is finished.
 * DisplayerAll forwards each push to the configured displayers in list order. DisplayerDebug
 * appends each push to its pending record under mutex_, and push_finished stamps, serialises,
 * publishes and clears that record. A watchdog thread clears a record left open past
 * kStallSeconds.
 */
#include "Pipelines/Displayers.h"

#include <glog/logging.h>

#include "Proto/Serialization.h"
#include "UserInfo/TargetProperty.h"
#include "kelo_core/EventPoller.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/Logging.h"
#include "kelo_util/Messaging.h"

namespace {

constexpr const char* kDebugName = "DisplayerDebug";
// Socket high-water mark of the overlay publisher, in messages.
constexpr int kPublisherLastNumber = 1000;

struct SwitchKey {
    DisplayInfoEnum which;
    const char* key;
};
// In the order they are read.
constexpr SwitchKey kSwitches[] = {
    {DisplayInfoEnum::DetectorROIs, "AIInfoPushCfg/DetectorROIs"},
    {DisplayInfoEnum::TrackerROIs, "AIInfoPushCfg/TrackerROIs"},
    {DisplayInfoEnum::TargetROIs, "AIInfoPushCfg/TargetROIs"},
    {DisplayInfoEnum::FacePoints, "AIInfoPushCfg/FacePoints"},
    {DisplayInfoEnum::EyePoints, "AIInfoPushCfg/EyePoints"},
    {DisplayInfoEnum::Composition, "AIInfoPushCfg/Composition"},
};

// The detector types that have an overlay type (see convert_roi_cate).
bool hasOverlayType(uint64_t type) {
    // Types outside this list are skipped by pushDetectorRois and logged once each rather than
    // handed to convert_roi_cate.
    switch (type) {
        case 0x1:
        case 0x2:
        case 0x4:
        case 0x8:
        case 0x400:
        case 0x800:
        case 0x1000:
        case 0x100000:
        case 0x200000:
            return true;
        default:
            return false;
    }
}

std::string site(int line, const char* op) {
    // Builds the description handed to convert: this file, the calling line and the operation.
    return std::string(__FILE__) + ":" + std::to_string(line) + ":" + op;
}

// Made once, from the view of the first enabled debug displayer.
Publisher::Ptr singleton_Publisher4DisplayerDebug(const ParamCfg::Ptr& view) {
    // The lambda runs on the first call only, so the address, server flag and grouping values come
    // from the first view. Views passed later are ignored, and every debug displayer shares this
    // publisher.
    static const Publisher::Ptr publisher = [&] {
        LOG(WARNING) << "singleton_Publisher4DisplayerDebug";
        Publisher::Parameter p;
        p.worker = singleton_FunctionWorker();
        p.flag = false;
        p.context = singleton_ZmqContext();
        p.address = view->select_single("addr", true, "");
        p.asServer = view->select_single<bool>("asServer", true, false);
        p.name = kDebugName;
        p.msgGroupCapacity = view->select_single<unsigned int>("msgGroupCapacity", true, 0);
        p.msgGroupIntervalMs = view->select_single<unsigned int>("msgGroupIntervalMs", true, 0);
        p.lastNumber = kPublisherLastNumber;
        return std::make_shared<Publisher>(std::move(p));
    }();
    return publisher;
}

}  // namespace

// ---- DisplayerAll -----------------------------------------------------------------

DisplayerAll::DisplayerAll(const ParamCfg::Ptr& cfg) {
    // Names whose enable is false are skipped before the name check, so only an enabled name other
    // than DisplayerDebug stops the process.
    for (const auto& name : cfg->select_multi_local("Displayers", true, {})) {
        const auto view = cfg->view(name + "/");
        if (!view->select_single<bool>("enable", true, false)) continue;
        if (name != kDebugName) LOG(FATAL) << "DO NOT support displayer: " << name;
        members_.push_back(std::make_shared<DisplayerDebug>(singleton_Publisher4DisplayerDebug(view), cfg));
    }
}

void DisplayerAll::push(const std::map<int, TargetProperty>& targets) {
    // Each forwarding push calls the members in the order they were listed; an empty list makes
    // every push a no-op.
    for (const auto& m : members_) m->push(targets);
}
void DisplayerAll::push(const ResourceMap& resources) {
    for (const auto& m : members_) m->push(resources);
}
void DisplayerAll::push(datashared::RoiInfo_RoiType type, const std::vector<float>& box, double parameter) {
    for (const auto& m : members_) m->push(type, box, parameter);
}
void DisplayerAll::push(const datashared::ComPointInfo& point) {
    for (const auto& m : members_) m->push(point);
}
void DisplayerAll::push(const datashared::EyesNoseInfo& eyesNose) {
    for (const auto& m : members_) m->push(eyesNose);
}
void DisplayerAll::push_finished(long long frameNumber, const BoundBox<float>& viewBox) {
    for (const auto& m : members_) m->push_finished(frameNumber, viewBox);
}
void DisplayerAll::push(const std::vector<datashared::RoiInfo>& rois) {
    for (const auto& m : members_) m->push(rois);
}

// ---- DisplayerDebug ---------------------------------------------------------------

DisplayerDebug::DisplayerDebug(Publisher::Ptr publisher, const ParamCfg::Ptr& cfg)
    : publisher_(std::move(publisher)) {
    for (const auto& s : kSwitches) {
        // All six switches are read here, so switched_on finds each of them.
        switches_[static_cast<int>(s.which)] = cfg->select_single<bool>(s.key, true, false);
    }
    // Started last: every member the watchdog uses is already constructed by the time the
    // constructor body runs.
    watchdog_ = produce_ThreadPtr([this] { watchdog(); }, "displayer");
}

DisplayerDebug::~DisplayerDebug() {
    // stop_ is set before the sleeper is woken, so the watchdog leaves its loop rather than
    // sleeping again; join waits for it before the members it uses are destroyed.
    stop_.store(true);
    sleeper_.interrupt();
    if (watchdog_ && watchdog_->joinable()) watchdog_->join();
}

bool DisplayerDebug::switched_on(DisplayInfoEnum which) const {
    const auto it = switches_.find(static_cast<int>(which));
    return it != switches_.end() && it->second;
}

void DisplayerDebug::watchdog() {
    while (!stop_.load()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The clock is reset at each push_finished and at construction. Because this check
            // runs once per period, a record left open is dropped between 10 and 20 s after the
            // last reset.
            if (clock_.elapsed_s() > kStallSeconds) {
                LOG(ERROR) << "Displayer do not push finished, check!!!";
                info_.Clear();
                clock_.reset();
            }
        }
        // A false from sleep_for ends the loop without a further check.
        if (!sleeper_.sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(kStallSeconds))))
            break;
    }
}

void DisplayerDebug::push(const std::map<int, TargetProperty>& targets) {
    if (!switched_on(DisplayInfoEnum::TargetROIs)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // One entry per target. A target without bodyRoi still gets an entry, with no box, and the
    // parameter is 1.0 only for a target marked alive.
    for (const auto& [position, target] : targets) {
        (void)position;
        auto* roi = info_.add_roi_vec();
        roi->set_type(datashared::RoiInfo::TARGET);
        if (target.bodyRoi) ::push(*roi, target.bodyRoi->roi);
        roi->set_parameter(target.alive && target.alive->alive ? 1.0 : 0.0);
    }
}

void DisplayerDebug::push(const ResourceMap& resources) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is taken here for all three helpers, which rely on the caller holding it; each
    // helper checks its own switch.
    if (const auto it = resources.find(8); it != resources.end()) pushDetectorRois(it->second);
    if (const auto it = resources.find(32); it != resources.end()) pushTrackerRois(it->second);
    if (const auto it = resources.find(64); it != resources.end()) pushMarkedFaces(it->second);
}

void DisplayerDebug::pushDetectorRois(const std::shared_ptr<ResourceBase>& resource) {
    if (!switched_on(DisplayInfoEnum::DetectorROIs)) return;
    const auto rois = convert<DetectorClassRois>(resource, site(__LINE__, "push"));
    for (const auto& [type, boxes] : rois->get()) {
        if (!hasOverlayType(type)) {
            // insert reports true only for a type not seen before, so each unknown type is logged
            // once per displayer.
            if (unknownTypes_.insert(type).second)
                LOG(ERROR) << "Displayer: detector type " << type
                           << " has no overlay type; its boxes are skipped";
            continue;
        }
        const auto overlayType = convert_roi_cate(type);
        for (const auto& scored : boxes) {
            auto* roi = info_.add_roi_vec();
            roi->set_type(overlayType);
            ::push(*roi, scored.box);
        }
    }
}

void DisplayerDebug::pushTrackerRois(const std::shared_ptr<ResourceBase>& resource) {
    if (!switched_on(DisplayInfoEnum::TrackerROIs)) return;
    const auto tracker = convert<TrackerRois>(resource, site(__LINE__, "push"));
    auto* roi = info_.add_roi_vec();
    // Exactly one entry per tracker resource: a non-zero kind marks it TRACKER_CLASS, zero marks
    // it TRACKER_GOT.
    roi->set_type(tracker->trackerBox.kind != 0 ? datashared::RoiInfo::TRACKER_CLASS
                                                : datashared::RoiInfo::TRACKER_GOT);
    ::push(*roi, tracker->trackerBox.box);
}

void DisplayerDebug::pushMarkedFaces(const std::shared_ptr<ResourceBase>& resource) {
    if (!switched_on(DisplayInfoEnum::FacePoints)) return;
    const auto faces = convert<MarkedFaceRois>(resource, site(__LINE__, "push"));
    for (const auto& face : faces->faces) {
        auto* roi = info_.add_roi_vec();
        roi->set_type(datashared::RoiInfo::MARKED_FACE);
        ::push(*roi, face.box);
        // Landmarks go onto the face's own entry after its box, one point each.
        for (const auto& p : face.landmarks) ::push(*roi, std::complex<float>(p.x, p.y));
    }
}

void DisplayerDebug::push(datashared::RoiInfo_RoiType type, const std::vector<float>& box, double parameter) {
    // No switch guards this push; the box is built before locking to keep the locked section
    // short.
    BoundBox<float> b;
    b.reset(box, true, true);
    std::lock_guard<std::mutex> lock(mutex_);
    auto* roi = info_.add_roi_vec();
    roi->set_type(type);
    ::push(*roi, b);
    roi->set_parameter(parameter);
}

void DisplayerDebug::push(const datashared::ComPointInfo& point) {
    if (!switched_on(DisplayInfoEnum::Composition)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    *info_.add_com_point_vec() = point;
}

void DisplayerDebug::push(const datashared::EyesNoseInfo& eyesNose) {
    // Composition points accumulate, but eye and nose data replace any earlier value, so a record
    // keeps only the last one pushed.
    if (!switched_on(DisplayInfoEnum::EyePoints)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    *info_.mutable_eyenoses() = eyesNose;
}

void DisplayerDebug::push(const std::vector<datashared::RoiInfo>& rois) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied as given, with no switch check.
    for (const auto& r : rois) *info_.add_roi_vec() = r;
}

void DisplayerDebug::push_finished(long long frameNumber, const BoundBox<float>& viewBox) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The record is published even when nothing was pushed, carrying only the frame id, the times
    // and the view box corners.
    info_.set_frame_id(frameNumber);
    info_.set_time_point(global_elapsed_ms());
    info_.set_time_point_str(global_currtime_str(6, false));
    for (const float v : viewBox.vec(true)) info_.add_valid_roi(v);
    auto bytes = std::make_shared<std::string>();
    info_.SerializeToString(bytes.get());
    if (publisher_) publisher_->push(std::move(bytes));
    // Clearing and resetting the clock start the next record and keep the watchdog from dropping
    // it.
    info_.Clear();
    clock_.reset();
}

// ---- the process's displayer ------------------------------------------------------

Displayer::Ptr produce_Displayer() {
    return std::make_shared<DisplayerAll>(singleton_ParamCfg());
}

Displayer::Ptr singleton_Displayer() {
    // Static-local initialisation builds the displayer exactly once, even if several threads make
    // the first call at once.
    static const Displayer::Ptr displayer = [] {
        LOG(WARNING) << "singleton_Displayer ctor";
        return produce_Displayer();
    }();
    return displayer;
}
