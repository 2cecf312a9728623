#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "Tasks/FrameTlv.h"
#include "Tasks/TaskBase.h"
#include "kelo_core/Buffer.h"
#include "kelo_util/DetectorHandler.h"

// Task 10: the per-frame result. On every frame it is run on, enabled or
// not, it lists the frame's time stamp, every target of the store, the
// followed hand in the hand-tracking mode and the latest boxes of the part
// and class detectors (FrameTlv.h), sends the list to the camera process as
// command 6 of the AI set and pushes the same bytes to every private client.
class TaskMessage : public TaskBase {
public:
    static constexpr uint64_t kType = 10;
    // The packet's payload length is 16 bits: items past it are left out.
    static constexpr size_t kMaxPayload = 65535;

    static std::shared_ptr<TaskMessage> produce();

    // Runs on the thread of the pipeline that lists the task.
    void run_once(const TaskDependency& depend) override;

    // The items' bytes in order, in one buffer of exactly their total length.
    static Buffer::Ptr serialize_options(const std::vector<std::shared_ptr<FrameTlvBase>>& items);

private:
    TaskMessage() : TaskBase(kType) {}

    // The item list of one frame, bounded by kMaxPayload.
    class ItemList;
    void append_detections(ItemList& items, const DetectorResult& result);

    // Detector types outside the item table already reported, at most
    // kMaxReportedTypes of them.
    static constexpr size_t kMaxReportedTypes = 64;
    std::mutex reportedMutex_;
    std::unordered_set<uint64_t> reportedTypes_;
};

std::shared_ptr<TaskMessage> singleton_TaskMessage();
