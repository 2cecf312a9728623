#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelo_core/BlobGeneral.h"
#include "kelo_core/BoundBox.h"
#include "kelo_core/Clock.h"

// The model of a target: who is followed and with what evidence. Several
// writers (tracker, controller, identity callbacks, target creation) change
// one target on their own threads; each works on a copy fetched under its
// own updater id and offers it back. A trace keeps the latest version per
// updater and accepts an offer by the writer's priority and by how fresh the
// data was that the copy was made from.

// Updater ids, values of the enumeration "TARGETUPDATER".
namespace targetupdater {
constexpr uint64_t kReader = 0;      // every read-only user; the placeholder target
constexpr uint64_t kTracker = 1;     // tracker task
constexpr uint64_t kController = 3;  // controller task
constexpr uint64_t kReid = 4;        // re-identification callback
constexpr uint64_t kFace = 5;        // face callback
constexpr uint64_t kCreation = 6;    // target creation by the target store
}  // namespace targetupdater

// Kind of subject followed.
enum CstTracklerType : int32_t { HUMAN = 0, CAT = 1, DOG = 2, HORSE = 3 };

// How the box of a target was chosen: from a detection, or given by the caller.
enum SelectType : int32_t { POINT = 0, BBOX = 1 };

// The name of an updater id for log texts ("none" when it has none).
std::string updater_name(uint64_t updater);

using UpdaterPriorityMap = std::unordered_map<uint64_t, int32_t>;

class TargSubPropBase {
public:
    using Ptr = std::shared_ptr<TargSubPropBase>;

    explicit TargSubPropBase(uint64_t updater = 0) : updater(updater) {}

    virtual std::string print() const = 0;
    // Who may write this sub-property, with which priority (larger wins).
    virtual const UpdaterPriorityMap& mapUpdater2Priority() const = 0;
    // A copy that shares the feature blobs and clocks of this one.
    virtual Ptr clone() const = 0;
    virtual ~TargSubPropBase() = default;

    // Whether this candidate may be stored beside `peer`, a stored version.
    bool acceptable_comparedto(const TargSubPropBase& peer) const;

    // For a stored version: who wrote it. For a fetched copy: its reader.
    uint64_t updater = 0;
    // Milliseconds since start. For a fetched copy: the store time of the
    // version it was copied from; -1 when not copied from a stored version.
    double baseTime = -1.0;
    // When this version was stored; -1 for an object never stored.
    double storeTime = -1.0;
};

class TargSubPropBodyRoi : public TargSubPropBase {
public:
    using Ptr = std::shared_ptr<TargSubPropBodyRoi>;
    using TargSubPropBase::TargSubPropBase;

    std::string print() const override;
    const UpdaterPriorityMap& mapUpdater2Priority() const override;
    TargSubPropBase::Ptr clone() const override { return std::make_shared<TargSubPropBodyRoi>(*this); }

    BoundBox<float> roi;
    SelectType selectType = POINT;
    CstTracklerType cstType = HUMAN;
    // False only for the fake target of the gimbal aging test: the tracker
    // leaves its box where it was put.
    bool real = true;
};

class TargSubPropAlive : public TargSubPropBase {
public:
    using Ptr = std::shared_ptr<TargSubPropAlive>;
    using TargSubPropBase::TargSubPropBase;

    std::string print() const override;
    const UpdaterPriorityMap& mapUpdater2Priority() const override;
    TargSubPropBase::Ptr clone() const override { return std::make_shared<TargSubPropAlive>(*this); }

    bool alive = true;
};

class TargSubPropReid : public TargSubPropBase {
public:
    using Ptr = std::shared_ptr<TargSubPropReid>;

    struct CachedFeatTmpl {
        bool valid = false;
        float scale = 0;  // the size bucket, a value of scaleTable()
        std::shared_ptr<BlobGeneral<float>> feat;
    };

    // Six invalid templates shaped like the re-identification network's
    // output blob "RD".
    explicit TargSubPropReid(uint64_t updater);

    std::string print() const override;
    const UpdaterPriorityMap& mapUpdater2Priority() const override;
    TargSubPropBase::Ptr clone() const override { return std::make_shared<TargSubPropReid>(*this); }

    // Box areas as a fraction of the frame area: one template per bucket.
    static std::vector<float> scaleTable();

    std::vector<CachedFeatTmpl> tmpls;
    Clock<std::chrono::steady_clock> updateClock;
    std::shared_ptr<BlobGeneral<float>> featFirst;
    std::shared_ptr<BlobGeneral<float>> featLast;
};

class TargSubPropFace : public TargSubPropBase {
public:
    using Ptr = std::shared_ptr<TargSubPropFace>;
    explicit TargSubPropFace(uint64_t updater = 0)
        : TargSubPropBase(updater), pushClock(std::make_shared<Clock<std::chrono::steady_clock>>()) {}

    std::string print() const override;
    const UpdaterPriorityMap& mapUpdater2Priority() const override;
    TargSubPropBase::Ptr clone() const override { return std::make_shared<TargSubPropFace>(*this); }

    // Sends a face feature (`feature` when set, else this one's) to the
    // private status channel, at most once per `intervalS` unless forced.
    void push(float intervalS, bool force, const std::shared_ptr<BlobGeneral<float>>& feature);

    std::shared_ptr<BlobGeneral<float>> feat;
    std::shared_ptr<Clock<std::chrono::steady_clock>> pushClock;
};

// One target as a value. Copies share the four sub-properties.
struct TargetProperty {
    uint32_t id = 0;
    std::string name;
    TargSubPropBodyRoi::Ptr bodyRoi;
    TargSubPropAlive::Ptr alive;
    TargSubPropReid::Ptr reid;
    TargSubPropFace::Ptr face;

    std::string print() const;
};

// Position (0 for the oldest target) to target.
using TargetSnapshot = std::map<int, TargetProperty>;

std::string print(const TargetSnapshot& snapshot);

// The versions of one sub-property of one target, at most one per updater.
class TargSubPropBaseTrace {
public:
    using Ptr = std::shared_ptr<TargSubPropBaseTrace>;

    // Stamps the candidate's store time (also when refused), then stores a
    // copy when it is acceptable against every stored version.
    bool store(const TargSubPropBase::Ptr& pTargSubProp);
    // A copy of the newest version made for `updater`; empty when none.
    TargSubPropBase::Ptr fetch(uint64_t updater);

private:
    std::mutex mutex_;
    std::unordered_map<uint64_t, TargSubPropBase::Ptr> versions;
};

// One target inside the store. It takes no lock of its own: each trace
// locks itself.
class TargetPropRecorder {
public:
    using Ptr = std::shared_ptr<TargetPropRecorder>;
    TargetPropRecorder(uint32_t id, std::string name);

    // All four sub-properties set: defaults stamped for `updater` where
    // nothing was stored yet.
    TargetProperty fetch(uint64_t updater) const;

    bool update_BodyRoi(const TargetProperty& prop) { return traceBodyRoi->store(prop.bodyRoi); }
    bool update_Alive(const TargetProperty& prop) { return traceAlive->store(prop.alive); }
    bool update_Reid(const TargetProperty& prop) { return traceReid->store(prop.reid); }
    bool update_Face(const TargetProperty& prop) { return traceFace->store(prop.face); }

    const uint32_t id;
    const std::string name;
    const TargSubPropBaseTrace::Ptr traceBodyRoi;
    const TargSubPropBaseTrace::Ptr traceAlive;
    const TargSubPropBaseTrace::Ptr traceReid;
    const TargSubPropBaseTrace::Ptr traceFace;
};

// A one-bit class detector type (1, 2, 4, 8) as a subject kind; any other
// value is a caller bug and fatal.
CstTracklerType getCstType(uint64_t detType);
std::string getCstTypeName(CstTracklerType type);

// A copy of the process-wide placeholder target (not alive); all copies
// share its four sub-properties.
TargetProperty getVirtualTarget();
