#include "Tasks/TaskMessage.h"

#include <glog/logging.h>

#include <string>

#include "Device/WorkModeManager.h"
#include "Networks/DetectorRoisHistory.h"
#include "Proto/TransceiverLocal.h"
#include "Proto/kelo_proto_util.h"
#include "Server/AIPrivateServer.h"
#include "TaskFunc/GimbalController.h"
#include "Tasks/TaskHandTracker.h"
#include "UserInfo/TargetGroup.h"
#include "kelo_core/LogLimit.h"
#include "kelo_util/FrameResources.h"

namespace {

constexpr uint64_t kFrameTime = 1;
constexpr int kResultCmdId = 6;
// A NON packet is sent once and not kept for an acknowledgement.
constexpr int kResendIntervalMs = 500;
constexpr int kMostSends = 1;

std::string site(int line) {
    return std::string("TaskMessage.cpp:") + std::to_string(line) + ":run_once";
}

}  // namespace

// The items of one frame in order, with their total length kept within one
// packet: once an item does not fit, it and every later one are left out and
// counted.
class TaskMessage::ItemList {
public:
    void add(std::shared_ptr<FrameTlvBase> item) {
        if (dropped_ > 0 || total_ + static_cast<size_t>(item->length()) > kMaxPayload) {
            ++dropped_;
            return;
        }
        total_ += static_cast<size_t>(item->length());
        items_.push_back(std::move(item));
    }
    const std::vector<std::shared_ptr<FrameTlvBase>>& items() const { return items_; }
    size_t dropped() const { return dropped_; }

private:
    std::vector<std::shared_ptr<FrameTlvBase>> items_;
    size_t total_ = 0;
    size_t dropped_ = 0;
};

std::shared_ptr<TaskMessage> TaskMessage::produce() {
    static const std::shared_ptr<TaskMessage> instance(new TaskMessage());  // private constructor
    return instance;
}

std::shared_ptr<TaskMessage> singleton_TaskMessage() {
    return TaskMessage::produce();
}

void TaskMessage::append_detections(ItemList& items, const DetectorResult& result) {
    for (const auto& [type, rois] : result) {
        if (!find_tlv_dettype(type)) {
            // The detectors report only the table's types; anything else is
            // left out rather than ending the service, and told once per type.
            if (rois.empty()) continue;
            bool report = false;
            bool overflow = false;
            {
                std::lock_guard<std::mutex> lock(reportedMutex_);
                if (reportedTypes_.count(type) == 0) {
                    report = reportedTypes_.size() < kMaxReportedTypes;
                    overflow = !report;
                    if (report) reportedTypes_.insert(type);
                }
            }
            if (report) {
                LOG(ERROR) << "result message: detector type 0x" << std::hex << type << std::dec
                           << " has no item type, its boxes are left out";
            } else if (overflow) {
                // Past the remembered types: bounded by the rate instead.
                LOG_LIMITED(ERROR) << "result message: detector type 0x" << std::hex << type << std::dec
                                   << " has no item type, its boxes are left out";
            }
            continue;
        }
        for (const auto& roi : rois) items.add(std::make_shared<FrameTlvOfDetectorRoi>(type, roi));
    }
}

void TaskMessage::run_once(const TaskDependency& depend) {
    // Spelled so that the fatal text reads as the operators know it.
    CHECK(not depend.id8resVec.empty()) << "";
    const CombFidMapResBaseRW& entry = depend.id8resVec[0];
    if (entry.fid < 0) return;
    const auto& timeResource = entry.mapIn.at(kFrameTime);
    const int64_t ts = convert<FrameTime>(timeResource, site(__LINE__))->value;

    ItemList items;
    items.add(std::make_shared<FrameTlvOfTs>(ts));

    const bool occluded = OccuStatus::Instance()->mode.load() == 1;
    for (const auto& [number, target] : singleton_TargetGroup()->fetch_property(0, false)) {
        const auto& body = *target.bodyRoi;
        const bool byBox = body.selectType != POINT;
        const uint8_t alive = occluded ? 0 : static_cast<uint8_t>(target.alive->alive ? 1 : 0);
        const uint8_t face = static_cast<uint8_t>(target.face->feat ? 1 : 0);
        items.add(std::make_shared<FrameTlvOfTarget>(
            body.roi, number, byBox ? 1 : 0, byBox ? 0 : static_cast<int32_t>(body.cstType), alive, face));
    }

    if (WorkModeManager::Instance()->get_mode() == WorkModeEnum::HAND_TRACKING) {
        const auto tracker = singleton_TaskHandTracker();
        BoundBox<float> box;
        bool valid = false;
        {
            std::lock_guard<std::mutex> lock(tracker->mutex);
            box = tracker->hand_box;
            valid = tracker->hand_valid;
        }
        items.add(std::make_shared<FrameTlvOfHTBox>(valid ? 1 : 0, box));
    }

    // The latest result of each detector, also on frames it did not run on.
    DetectorRoisHistory* history = DetectorRoisHistory::Instance();
    append_detections(items, history->get(DetectorRoisHistory::kPartDetectorRois).result);
    append_detections(items, history->get(DetectorRoisHistory::kClassDetectorRois).result);
    if (items.dropped() > 0) {
        LOG_LIMITED(ERROR) << "result message: " << items.dropped() << " items past " << kMaxPayload
                           << " bytes are left out";
    }

    const Buffer::Ptr payload = serialize_options(items.items());

    send_to_camera(kResultCmdId, payload, kResendIntervalMs, kMostSends);
    singleton_AIPrivateServer()->push(payload);
}

Buffer::Ptr TaskMessage::serialize_options(const std::vector<std::shared_ptr<FrameTlvBase>>& items) {
    size_t total = 0;
    for (const auto& item : items) total += static_cast<size_t>(item->length());
    auto buffer = std::make_shared<BufferRaw>(total);
    auto* cursor = reinterpret_cast<uint8_t*>(buffer->data());
    int size = static_cast<int>(total);
    for (const auto& item : items) {
        const int n = item->serialize(cursor, size);
        size -= n;
        cursor += n;
    }
    // Spelled so that the fatal text reads as the operators know it.
    CHECK(size == 0) << "";
    buffer->setSize(total);
    return buffer;
}
