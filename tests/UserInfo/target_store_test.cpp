/*
 * Tests TargetGroup, the store of targets whose snapshots are keyed 0, 1, 2 in creation order. It
 * covers how store_roi with or without clear adds targets, the 100-target cap, erase, updates
 * aimed at removed targets, the blocking fetch, and writers racing selections on other threads.
 * The last test runs the target_ids_child program twice in fresh processes to show that the first
 * ids repeat from run to run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "TargetTestEnv.h"
#include "UserInfo/TargetGroup.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"

namespace {

class TargetStore : public ::testing::Test {
protected:
    void SetUp() override { init_target_env(); }

    // Every target added has the same small box as a POINT of a HUMAN; only the name tells them
    // apart.
    void add(TargetGroup& group, const std::string& name, bool clear = false) {
        group.store_roi(BoundBox<float>(0.1f, 0.1f, 0.2f, 0.2f), clear, POINT, HUMAN, name);
    }

    // Besides collecting names, it checks that snapshot keys run 0, 1, 2 with no gaps, whatever
    // the targets' ids are.
    static std::vector<std::string> names(const TargetSnapshot& snapshot) {
        std::vector<std::string> out;
        int expectedKey = 0;
        for (const auto& [key, prop] : snapshot) {
            EXPECT_EQ(key, expectedKey++);
            out.push_back(prop.name);
        }
        return out;
    }

    TargetGroup group;
};

// Each case first empties the group. Adding "second" with clear drops "first", leaving one target.
TEST_F(TargetStore, SnapshotKeysFollowCreationOrder) {
    struct Case {
        bool clearSecond;
        std::vector<std::string> expected;
    };
    for (const Case& c : {Case{false, {"first", "second"}}, Case{true, {"second"}}}) {
        group.clear();
        add(group, "first");
        add(group, "second", c.clearSecond);
        EXPECT_EQ(names(group.fetch_property(targetupdater::kReader, false)), c.expected);
        EXPECT_EQ(group.target_num(), c.expected.size());
    }
}

// Each way of creating a target drops "old", so the snapshot has exactly one entry. Fetched as the
// tracker, the body box is restamped to it with a base of at least 0. Fake targets are not real
// and are HUMAN. A non-alive target gets the box 0.5 to 1 and alive false.
TEST_F(TargetStore, CreatedTargetsAsReadersSeeThem) {
    struct Case {
        const char* name;
        std::function<void(TargetGroup&)> make;
        BoundBox<float> roi;
        bool real, alive;
        CstTracklerType kind;
    };
    const BoundBox<float> box(0.2f, 0.3f, 0.4f, 0.9f);
    const Case cases[] = {
        {"selected", [&](TargetGroup& g) { g.store_roi(box, true, BBOX, DOG, ""); }, box, true, true, DOG},
        {"fake", [&](TargetGroup& g) { g.store_fake_target(box); }, box, false, true, HUMAN},
        {"non-alive", [](TargetGroup& g) { g.generate_non_alive_target(CAT); },
         BoundBox<float>(0.5f, 0.5f, 1.f, 1.f), true, false, CAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add(group, "old");
        c.make(group);
        const auto snapshot = group.fetch_property(targetupdater::kTracker, false);
        ASSERT_EQ(snapshot.size(), 1u);
        const auto& prop = snapshot.at(0);
        EXPECT_EQ(prop.bodyRoi->roi, c.roi);
        EXPECT_EQ(prop.bodyRoi->real, c.real);
        EXPECT_EQ(prop.bodyRoi->cstType, c.kind);
        EXPECT_EQ(prop.bodyRoi->updater, targetupdater::kTracker);
        EXPECT_GE(prop.bodyRoi->baseTime, 0.0);
        EXPECT_EQ(prop.alive->alive, c.alive);
    }
}

// There are 101 adds against a cap of 100. The first, "0", is evicted, and keys renumber from 0,
// so key 0 holds "1" and key 99 holds "100".
TEST_F(TargetStore, HundredAndFirstTargetEvictsTheOldest) {
    for (int i = 0; i <= 100; ++i) add(group, std::to_string(i));
    const auto snapshot = group.fetch_property(targetupdater::kReader, false);
    ASSERT_EQ(snapshot.size(), 100u);
    EXPECT_EQ(snapshot.at(0).name, "1");
    EXPECT_EQ(snapshot.at(99).name, "100");
    EXPECT_EQ(group.target_num(), 100u);
}

// Only one target exists, so id+1 names none and erasing it changes nothing.
TEST_F(TargetStore, EraseOfUnknownIdChangesNothing) {
    add(group, "a");
    const auto before = group.fetch_property(targetupdater::kReader, false);
    group.erase(before.at(0).id + 1);
    EXPECT_EQ(names(group.fetch_property(targetupdater::kReader, false)), std::vector<std::string>{"a"});
    group.erase(before.at(0).id);
    EXPECT_EQ(group.target_num(), 0u);
}

// The clearing add removed the target `old` came from, so its update returns false. The reader's
// view reflects only fresh's write.
TEST_F(TargetStore, UpdateOfADeletedTargetIsFalse) {
    add(group, "old");
    const auto old = group.fetch_property(targetupdater::kController, false).at(0);
    add(group, "new", true);  // a new selection replaces it
    const auto fresh = group.fetch_property(targetupdater::kController, false).at(0);
    old.alive->alive = false;
    fresh.alive->alive = false;
    EXPECT_FALSE(group.update_Alive(old));
    EXPECT_TRUE(group.update_Alive(fresh));
    EXPECT_FALSE(group.fetch_property(targetupdater::kReader, false).at(0).alive->alive);
}

// A negative ("still waiting") can only be observed over some time; this
// bound is long enough for a woken waiter on a busy machine to finish.
constexpr int kStillWaitingMs = 300;

// With block set, the fetch returns only once the store holds a target. Its snapshot therefore
// holds the target added after the wait began.
TEST_F(TargetStore, BlockingFetchWaitsForATarget) {
    std::atomic<bool> done{false};
    TargetSnapshot got;
    std::thread waiter([&] {
        got = group.fetch_property(targetupdater::kReader, true);
        done = true;
    });
    group.clear();  // wakes it with an empty store: it waits on
    EXPECT_TRUE(staysFalse([&] { return done.load(); }, kStillWaitingMs));
    add(group, "late");
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    waiter.join();
    EXPECT_EQ(names(got), std::vector<std::string>{"late"});
}

// Writers on their own threads cycle through fetch and offer while
// selections replace the target: every offer either lands on the current
// target or is refused, and the store stays consistent.
TEST_F(TargetStore, WritersAndSelectionsRunConcurrently) {
    // The three writers share one cycle counter. Waiting for 30 cycles before and 300 after the 50
    // clearing adds makes the writers run both before and during the selections. Only "49", the
    // last selection, may remain.
    add(group, "first");
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::vector<std::thread> writers;
    for (const uint64_t updater :
         {targetupdater::kTracker, targetupdater::kController, targetupdater::kFace}) {
        writers.emplace_back([&, updater] {
            while (!stop) {
                for (auto& [key, prop] : group.fetch_property(updater, false)) {
                    prop.bodyRoi->roi.x0 += 0.001f;
                    prop.alive->alive = !prop.alive->alive;
                    group.update_BodyRoi(prop);
                    group.update_Alive(prop);
                }
                ++cycles;
            }
        });
    }
    EXPECT_TRUE(eventually([&] { return cycles.load() >= 30; }));
    for (int i = 0; i < 50; ++i) add(group, std::to_string(i), true);
    EXPECT_TRUE(eventually([&] { return cycles.load() >= 300; }));
    stop = true;
    for (auto& w : writers) w.join();
    EXPECT_EQ(names(group.fetch_property(targetupdater::kReader, false)), std::vector<std::string>{"49"});
}

// The child has 5 s to exit. It must exit 0; it returns 2 on a wrong argument count. Both runs
// must write the same text, and exactly five ids must parse from it.
TEST_F(TargetStore, FirstIdsAreTheSameInEveryRun) {
    std::vector<std::string> runs;
    for (int run = 0; run < 2; ++run) {
        TempDir dir;
        const std::string ids = dir.path() + "/ids.txt";
        ChildProcess child(TARGET_IDS_CHILD_PATH, {ids}, {}, dir.path() + "/out.txt");
        int status = 0;
        ASSERT_TRUE(child.wait(5000, status));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.output();
        runs.push_back(filebuffer::read(ids));
    }
    EXPECT_EQ(runs[0], runs[1]);
    std::istringstream ids(runs[0]);
    std::vector<uint32_t> parsed;
    for (uint32_t id; ids >> id;) parsed.push_back(id);
    EXPECT_EQ(parsed.size(), 5u) << runs[0];
}

}  // namespace
