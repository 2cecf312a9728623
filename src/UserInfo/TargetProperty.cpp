/*
 * Implements the versioned target model declared in the header. Each sub-property has a priority
 * table of the updater ids allowed to write it. A trace stores a candidate copy only when it
 * outranks, or is based on fresher data than, every version already stored. Fetching copies the
 * most recently stored version and restamps it for the reader. A recorder bundles four traces and
 * fills defaults where nothing was stored. The file also holds log text forms, the mapping from
 * detector type to subject kind, and a shared placeholder target.
 */
#include "UserInfo/TargetProperty.h"

#include <glog/logging.h>

#include <sstream>

#include "Server/AIPrivateStatus.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/NetworkStore.h"

namespace {

// The output blob of the re-identification network, whose shape every
// feature template takes.
constexpr int kBlobDirectionOutput = 2;
const char* const kReidOutputBlob = "RD";

// Default stream formatting keeps six significant digits, so a time of 1234567 ms prints as
// 1.23457e+06.
std::string text(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

}  // namespace

std::string updater_name(uint64_t updater) {
    return singleton_EnumStore()->get("TARGETUPDATER").convert(updater, "none");
}

// Both updaters must appear in this sub-property's table, or the CHECK aborts. A higher priority
// wins outright. Otherwise the candidate needs a strictly larger baseTime. For example, a
// candidate with baseTime 1200 against a stored version with baseTime 1000 is accepted; with
// baseTime 1000 it is refused.
bool TargSubPropBase::acceptable_comparedto(const TargSubPropBase& peer) const {
    const auto& table = mapUpdater2Priority();
    const auto itSelf = table.find(updater);
    CHECK(itSelf != mapUpdater2Priority().end())
        << "尝试以 " << updater_name(updater) << " 的身份更新 " << print();
    const auto itPeer = table.find(peer.updater);
    CHECK(itPeer != mapUpdater2Priority().end());
    if (itSelf->second > itPeer->second) return true;
    return baseTime > peer.baseTime;
}

// ---- priority tables and text forms ---------------------------------------------

const UpdaterPriorityMap& TargSubPropBodyRoi::mapUpdater2Priority() const {
    // Priorities are compared only within one table. The reader id 0 is absent here, so a reader's
    // body box can never be stored.
    static const UpdaterPriorityMap table{{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}};
    return table;
}

const UpdaterPriorityMap& TargSubPropAlive::mapUpdater2Priority() const {
    // Unlike the body box table, this one lets the reader id 0 write, at the lowest rank.
    static const UpdaterPriorityMap table{{0, 2}, {1, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}};
    return table;
}

const UpdaterPriorityMap& TargSubPropReid::mapUpdater2Priority() const {
    static const UpdaterPriorityMap table{{4, 1}, {5, 2}};
    return table;
}

const UpdaterPriorityMap& TargSubPropFace::mapUpdater2Priority() const {
    static const UpdaterPriorityMap table{{5, 6}};
    return table;
}

std::string TargSubPropBodyRoi::print() const {
    return "BodyRoi(@" + text(baseTime) + "), " + roi.print(false);
}
std::string TargSubPropAlive::print() const {
    return "Alive, " + text(baseTime);
}
std::string TargSubPropReid::print() const {
    return "Reid, " + text(baseTime);
}
std::string TargSubPropFace::print() const {
    return "Face, " + text(baseTime);
}

std::string TargetProperty::print() const {
    return std::to_string(id) + "(" + name + "):\t" + "bodyRoi: " + bodyRoi->print() +
           ";\talive: " + alive->print() + ";\treid: " + reid->print() + ";\tface: " + face->print();
}

std::string print(const TargetSnapshot& snapshot) {
    std::string out;
    for (const auto& [key, prop] : snapshot) out += std::to_string(key) + " --> " + prop.print();
    return out;
}

// ---- re-identification and face ------------------------------------------------

std::vector<float> TargSubPropReid::scaleTable() {
    return {0.f, 0.01f, 0.04f, 0.2f, 0.5f, 1.0f};
}

TargSubPropReid::TargSubPropReid(uint64_t updater) : TargSubPropBase(updater) {
    updateClock.reset();
    for (const float v : scaleTable()) {
        const auto info = singleton_NetworkDetail()->blob_get(kBlobDirectionOutput, true, kReidOutputBlob);
        const std::vector<int> shape(info.u32ShapeVec.begin(), info.u32ShapeVec.end());
        tmpls.push_back({false, v, std::make_shared<BlobGeneral<float>>(shape, "UNKNOWN_BLOBGENERAL")});
    }
}

// The clock is shared by clones, so all copies throttle together. With intervalS 2 and 1.5 s
// elapsed, nothing is sent unless forced.
void TargSubPropFace::push(float intervalS, bool force, const std::shared_ptr<BlobGeneral<float>>& feature) {
    if (intervalS < pushClock->elapsed_s() || force) {
        pushClock->reset();
        AIPrivateStatus::Instance()->pushFaceFeat(feature ? feature : feat);
    }
}

// ---- trace and recorder ---------------------------------------------------------

bool TargSubPropBaseTrace::store(const TargSubPropBase::Ptr& pTargSubProp) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The stamp lands on the caller's object before any check, so the clone stored below carries
    // this time.
    pTargSubProp->storeTime = global_elapsed_ms();
    CHECK(pTargSubProp->mapUpdater2Priority().find(pTargSubProp->updater) !=
          pTargSubProp->mapUpdater2Priority().end())
        << "尝试以 " << updater_name(pTargSubProp->updater) << " 的身份更新 " << pTargSubProp->print();
    // The candidate is also compared with the version its own updater stored earlier. One refusal
    // rejects it.
    for (const auto& [updater, version] : versions) {
        if (!pTargSubProp->acceptable_comparedto(*version)) {
            LOG(ERROR) << "\n"
                       << pTargSubProp->print() << ", " << updater_name(pTargSubProp->updater)
                       << " 不可接受,因此丢弃. < already: " << version->print() << ", "
                       << updater_name(version->updater);
            return false;
        }
    }
    // Replaces this updater's previous version. The caller's object stays separate from the stored
    // one, but blobs and clocks are still shared.
    versions[pTargSubProp->updater] = pTargSubProp->clone();
    return true;
}

TargSubPropBase::Ptr TargSubPropBaseTrace::fetch(uint64_t updater) {
    std::lock_guard<std::mutex> lock(mutex_);
    const TargSubPropBase* newest = nullptr;
    // Picks the largest store time. On a tie, the winner depends on the unordered map's iteration
    // order.
    for (const auto& entry : versions) {
        if (!newest || entry.second->storeTime > newest->storeTime) newest = entry.second.get();
    }
    if (!newest) return nullptr;
    auto copy = newest->clone();
    // When this copy is offered back, its freshness is judged by the store time of the version it
    // came from.
    copy->baseTime = newest->storeTime;
    copy->updater = updater;
    copy->storeTime = -1.0;
    return copy;
}

TargetPropRecorder::TargetPropRecorder(uint32_t id, std::string name)
    : id(id),
      name(std::move(name)),
      traceBodyRoi(std::make_shared<TargSubPropBaseTrace>()),
      traceAlive(std::make_shared<TargSubPropBaseTrace>()),
      traceReid(std::make_shared<TargSubPropBaseTrace>()),
      traceFace(std::make_shared<TargSubPropBaseTrace>()) {}

// Each trace is fetched under its own lock in turn, so the four parts may come from different
// moments.
TargetProperty TargetPropRecorder::fetch(uint64_t updater) const {
    TargetProperty prop;
    prop.id = id;
    prop.name = name;
    prop.bodyRoi = std::dynamic_pointer_cast<TargSubPropBodyRoi>(traceBodyRoi->fetch(updater));
    // A default keeps baseTime -1, so it can pass the freshness test only against a stored version
    // based on an even smaller time. It mostly wins only by priority.
    if (!prop.bodyRoi) prop.bodyRoi = std::make_shared<TargSubPropBodyRoi>(updater);
    prop.alive = std::dynamic_pointer_cast<TargSubPropAlive>(traceAlive->fetch(updater));
    if (!prop.alive) prop.alive = std::make_shared<TargSubPropAlive>(updater);
    prop.reid = std::dynamic_pointer_cast<TargSubPropReid>(traceReid->fetch(updater));
    // A fresh default re-identification property allocates six template blobs, querying the
    // network's output shape for each one.
    if (!prop.reid) prop.reid = std::make_shared<TargSubPropReid>(updater);
    prop.face = std::dynamic_pointer_cast<TargSubPropFace>(traceFace->fetch(updater));
    if (!prop.face) prop.face = std::make_shared<TargSubPropFace>(updater);
    return prop;
}

// ---- subject kinds and the placeholder -------------------------------------------

CstTracklerType getCstType(uint64_t detType) {
    switch (detType) {
        case 1:
            return HUMAN;
        case 2:
            return CAT;
        case 4:
            return DOG;
        case 8:
            return HORSE;
        default:
            // A fatal log aborts the process, so the final return is never reached for unknown
            // values.
            LOG(FATAL) << "Unknown det_type: " << detType;
    }
    return HUMAN;
}

std::string getCstTypeName(CstTracklerType type) {
    switch (type) {
        case HUMAN:
            return "HUMAN";
        case CAT:
            return "CAT";
        case DOG:
            return "DOG";
        case HORSE:
            return "HORSE";
    }
    // Reached for values outside the four enumerators, such as an integer 7 cast to the enum.
    return "Unknown";
}

TargetProperty getVirtualTarget() {
    // Built once by static initialisation. Copies share the sub-property objects, so any change
    // made through one copy is visible in every later copy.
    static const TargetProperty target = [] {
        TargetProperty t;
        t.bodyRoi = std::make_shared<TargSubPropBodyRoi>(targetupdater::kReader);
        t.bodyRoi->roi.reset(0, 0, 0, 0);
        t.alive = std::make_shared<TargSubPropAlive>(targetupdater::kReader);
        t.alive->alive = false;
        t.reid = std::make_shared<TargSubPropReid>(targetupdater::kReader);
        t.face = std::make_shared<TargSubPropFace>(targetupdater::kReader);
        t.face->pushClock->reset();
        return t;
    }();
    return target;
}
