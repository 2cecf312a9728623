/*
 * Tests the per-target property model: a version trace that accepts or refuses each sub-property
 * store by updater and base time, a recorder that collects the newest version of each part into a
 * TargetProperty copy for the fetching updater, and the text forms and subject-kind names. SetUp
 * calls init_target_env() before every test. The fixture's ManualTime moves only when a test
 * advances it, so base and store times can be compared exactly. A table-driven suite covers the
 * acceptance rule. The other tests check what copies share, which defaults a fetch fills in, and
 * which broken contracts end the process.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TargetTestEnv.h"
#include "UserInfo/TargetProperty.h"
#include "kelo_core/Clock.h"
#include "support/LogCapture.h"

namespace {

class TargetModel : public ::testing::Test {
protected:
    void SetUp() override { init_target_env(); }

    // Builds a liveness version written by `updater` with the given base time. A base of -1 is
    // what the table's DefaultCopy rows use for a copy that was never stamped.
    static TargSubPropAlive::Ptr alive(uint64_t updater, double baseTime, bool value = true) {
        auto a = std::make_shared<TargSubPropAlive>(updater);
        a->baseTime = baseTime;
        a->alive = value;
        return a;
    }

    // The tests expect global_elapsed_ms() to read this clock. A time read between two advances
    // therefore equals the stamp a store makes at that moment.
    timesource::ManualTime time;
};

// One stored liveness version (or none), then one candidate. Liveness
// priorities: reader 2, tracker 3, controller 4, re-identification 5, face 6,
// creation 7.
struct AcceptCase {
    const char* name;
    int storedUpdater;  // -1: nothing stored
    double storedBase;
    uint64_t candUpdater;
    double candBase;
    bool accepted;
};

// Rows traced: updater 3 offering base 20 against stored updater 5 at base 10 is accepted because
// its base is newer. The same offer at equal base 10 is refused. Updater 5 is accepted against
// updater 3 even with an older base of 1. A base of -1 is refused against any stored version of
// equal or higher priority. Updater 0 with base -1 is refused against stored updater 3.
const AcceptCase kAcceptCases[] = {
    {"FirstStoreNewBase", -1, 0, 3, 1e9, true},
    {"FirstStoreDefaultBase", -1, 0, 3, -1, true},
    {"SameUpdaterSameBase", 3, 10, 3, 10, false},
    {"SameUpdaterNewerBase", 3, 10, 3, 11, true},
    {"LowerPriorityNewerBase", 5, 10, 3, 20, true},
    {"LowerPriorityEqualBase", 5, 10, 3, 10, false},
    {"HigherPriorityOlderBase", 3, 10, 5, 1, true},
    {"DefaultCopyAgainstEqualPriority", 3, 10, 3, -1, false},
    {"DefaultCopyAgainstHigherPriority", 5, 10, 3, -1, false},
    {"ReaderAgainstController", 3, 10, 0, -1, false},
};

class AcceptanceRule : public TargetModel, public ::testing::WithParamInterface<AcceptCase> {};

// The stored version is asserted accepted, so each row's outcome depends only on its candidate. An
// empty trace accepts even base -1.
TEST_P(AcceptanceRule, StoreAcceptsOrRefuses) {
    const auto& c = GetParam();
    TargSubPropBaseTrace trace;
    if (c.storedUpdater >= 0) {
        ASSERT_TRUE(trace.store(alive(uint64_t(c.storedUpdater), c.storedBase)));
    }
    EXPECT_EQ(trace.store(alive(c.candUpdater, c.candBase)), c.accepted);
}

// The name generator makes each row's name the test suffix, so names must stay unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AcceptanceRule, ::testing::ValuesIn(kAcceptCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both copies come from one state and carry the same base time. Once the first is written back,
// the second is no newer and is refused.
TEST_F(TargetModel, SecondCopyOfOneFetchIsRefusedAndStamped) {
    TargetPropRecorder recorder(7, "");
    ASSERT_TRUE(recorder.traceAlive->store(alive(targetupdater::kCreation, -1)));
    time.advance_ms(5);
    const auto first = recorder.fetch(targetupdater::kController);
    const auto second = recorder.fetch(targetupdater::kController);
    first.alive->alive = false;
    second.alive->alive = false;

    time.advance_ms(5);
    EXPECT_TRUE(recorder.update_Alive(first));
    time.advance_ms(5);
    // Capture starts here, so only the refused update's log is searched.
    LogCapture log;
    const double attempt = global_elapsed_ms();
    EXPECT_FALSE(recorder.update_Alive(second));
    // A refused store still stamps the candidate with the attempt time. The single logged error
    // starts with the stored version's form and ends with the refused updater's name.
    EXPECT_EQ(second.alive->storeTime, attempt);
    const auto refusals = log.find(", Controller 不可接受,因此丢弃. < already: Alive, ", google::GLOG_ERROR);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].substr(0, 8), "\nAlive, ");
    EXPECT_EQ(refusals[0].substr(refusals[0].size() - 12), ", Controller");
}

// Creation (priority 7) is stored first with base -1, then the controller (priority 4) 10 ms
// later. The fetch follows the newer store, and the copy is restamped for the face updater. Its
// base time is the chosen version's store time, and its store time is -1 until it is stored.
TEST_F(TargetModel, FetchGivesTheNewestVersionForTheReader) {
    TargSubPropBaseTrace trace;
    ASSERT_TRUE(trace.store(alive(targetupdater::kCreation, -1, true)));  // priority 7
    time.advance_ms(10);
    const double newest = global_elapsed_ms();
    ASSERT_TRUE(trace.store(alive(targetupdater::kController, 0, false)));  // priority 4, newer base

    const auto copy = std::dynamic_pointer_cast<TargSubPropAlive>(trace.fetch(targetupdater::kFace));
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->alive);  // the newest, not the highest priority
    EXPECT_EQ(copy->updater, targetupdater::kFace);
    EXPECT_EQ(copy->baseTime, newest);
    EXPECT_EQ(copy->storeTime, -1.0);
    // An empty trace fetches a null pointer.
    EXPECT_FALSE(TargSubPropBaseTrace().fetch(targetupdater::kFace));
}

// Only a body box is stored, so the fetch fills the other parts with defaults. Alive is true, and
// there are six invalid reid templates, each with its scaleTable scale and a 1x1x1x8 feature.
// There is no first reid feature and no face feature. Every default part carries the fetching
// updater and base -1.
TEST_F(TargetModel, BodyBoxAloneFetchesDefaults) {
    TargetPropRecorder recorder(3, "kid");
    auto body = std::make_shared<TargSubPropBodyRoi>(targetupdater::kCreation);
    body->roi.reset(0.1f, 0.2f, 0.3f, 0.4f);
    ASSERT_TRUE(recorder.traceBodyRoi->store(body));

    const auto prop = recorder.fetch(targetupdater::kController);
    EXPECT_EQ(prop.id, 3u);
    EXPECT_EQ(prop.name, "kid");
    EXPECT_EQ(prop.bodyRoi->roi, BoundBox<float>(0.1f, 0.2f, 0.3f, 0.4f));
    EXPECT_EQ(prop.bodyRoi->baseTime, body->storeTime);

    EXPECT_TRUE(prop.alive->alive);
    ASSERT_EQ(prop.reid->tmpls.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_FALSE(prop.reid->tmpls[i].valid);
        EXPECT_EQ(prop.reid->tmpls[i].scale, TargSubPropReid::scaleTable()[i]);
        EXPECT_EQ(prop.reid->tmpls[i].feat->shape(), (std::vector<int>{1, 1, 1, 8}));
    }
    EXPECT_FALSE(prop.reid->featFirst);
    EXPECT_FALSE(prop.face->feat);
    for (const TargSubPropBase* sub :
         {static_cast<TargSubPropBase*>(prop.alive.get()), static_cast<TargSubPropBase*>(prop.reid.get()),
          static_cast<TargSubPropBase*>(prop.face.get())}) {
        EXPECT_EQ(sub->updater, targetupdater::kController);
        EXPECT_EQ(sub->baseTime, -1.0);
    }
}

// Two fetches give separate part objects that share feature blobs. Writing a blob's data through
// `a` shows in `b` and in the stored version. Setting a flag or replacing a pointer in `a` does
// not.
TEST_F(TargetModel, CopiesShareBlobsButNotPointers) {
    TargetPropRecorder recorder(1, "");
    auto reid = std::make_shared<TargSubPropReid>(targetupdater::kReid);
    reid->featFirst = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 4});
    ASSERT_TRUE(recorder.traceReid->store(reid));

    const auto a = recorder.fetch(targetupdater::kReader);
    const auto b = recorder.fetch(targetupdater::kReader);
    a.reid->tmpls[2].feat->data()[0] = 7.f;
    a.reid->featFirst->data()[1] = 3.f;
    EXPECT_EQ(b.reid->tmpls[2].feat->data()[0], 7.f);
    EXPECT_EQ(b.reid->featFirst->data()[1], 3.f);
    EXPECT_EQ(reid->featFirst->data()[1], 3.f);

    a.reid->tmpls[2].valid = true;
    a.reid->featLast = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 4});
    EXPECT_FALSE(b.reid->tmpls[2].valid);
    EXPECT_FALSE(b.reid->featLast);
}

// print() writes id(name), then each part's form joined by tabs. A part with a set base shows it
// as @12.5, and default parts show -1. The snapshot print prefixes each entry with its key and "
// --> " and puts no separator between entries.
TEST_F(TargetModel, TextForms) {
    TargetProperty prop;
    prop.id = 42;
    prop.name = "ann";
    prop.bodyRoi = std::make_shared<TargSubPropBodyRoi>(0);
    prop.bodyRoi->baseTime = 12.5;
    prop.bodyRoi->roi.reset(0.25f, 0.5f, 0.75f, 1.f);
    prop.alive = std::make_shared<TargSubPropAlive>(0);
    prop.reid = std::make_shared<TargSubPropReid>(0);
    prop.face = std::make_shared<TargSubPropFace>(0);
    const std::string one =
        "42(ann):\tbodyRoi: BodyRoi(@12.5), [0.25, 0.5, 0.75, 1];\talive: Alive, -1;\treid: Reid, -1;\tface: "
        "Face, -1";
    EXPECT_EQ(prop.print(), one);
    EXPECT_EQ(print(TargetSnapshot{{0, prop}, {1, prop}}), "0 --> " + one + "1 --> " + one);
}

// Detector bits 1, 2, 4 and 8 map to the four kinds. getCstTypeName names a kind value outside
// them, such as 7, Unknown.
TEST_F(TargetModel, SubjectKinds) {
    const std::pair<uint64_t, const char*> kinds[] = {{1, "HUMAN"}, {2, "CAT"}, {4, "DOG"}, {8, "HORSE"}};
    for (const auto& [det, name] : kinds) EXPECT_EQ(getCstTypeName(getCstType(det)), name);
    EXPECT_EQ(getCstTypeName(static_cast<CstTracklerType>(7)), "Unknown");
}

// getVirtualTarget hands out copies whose parts are shared, so a write through one is seen by
// later calls too. x1 is put back to 0 at the end so later tests see the placeholder unchanged.
TEST_F(TargetModel, PlaceholderCopiesShareTheirParts) {
    const auto a = getVirtualTarget();
    const auto b = getVirtualTarget();
    EXPECT_EQ(a.id, 0u);
    EXPECT_FALSE(a.alive->alive);
    a.bodyRoi->roi.x1 = 0.5f;
    EXPECT_EQ(b.bodyRoi->roi.x1, 0.5f);
    EXPECT_EQ(getVirtualTarget().bodyRoi->roi.x1, 0.5f);
    a.bodyRoi->roi.x1 = 0;
}

using TargetModelDeath = TargetModel;

// The threadsafe style makes gtest re-execute the test binary for each death check. Det types 16
// and 0 are outside the known bits and abort. The reader storing a body box aborts with its own
// message.
TEST_F(TargetModelDeath, BrokenContractsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(getCstType(16), "Unknown det_type: 16");
    EXPECT_DEATH(getCstType(0), "Unknown det_type: 0");
    // The reader may not write a body box.
    EXPECT_DEATH(TargSubPropBaseTrace().store(std::make_shared<TargSubPropBodyRoi>(targetupdater::kReader)),
                 "尝试以 Reader 的身份更新 BodyRoi");
}

}  // namespace
