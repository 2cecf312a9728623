/*
 * Tests the detection history store, which keeps one list per type and answers with copies. Each
 * read gives either the newest entry of a list or the newest entry before a given frame, and an
 * empty list reads as frame 0 with an empty map. Each fixture test gets a fresh store. The death
 * test goes through the shared Instance and shows that a type other than the two used ends the
 * process.
 */
#include <gtest/gtest.h>

#include "Networks/DetectorRoisHistory.h"

namespace {

// These are the two list types the store accepts; the death test shows that 4 and 0 are refused.
constexpr unsigned long long kClass = 8, kPart = 16;

// The map has one category, 1, holding a single box at a fixed place whose score is given. A score
// read back therefore shows which append it came from.
DetectorResult oneBox(float score) {
    return {{1, {ScoredBBox<float>(score, {0.1f, 0.1f, 0.2f, 0.2f})}}};
}

// Each test uses its own fresh store, as a process would.
class DetectionHistory : public ::testing::Test {
protected:
    DetectorRoisHistory history;
};

}  // namespace

TEST_F(DetectionHistory, EmptyListsGiveFrameZeroAndAnEmptyMap) {
    for (const unsigned long long type : {kClass, kPart}) {
        const Fid8MapCate2Rois got = history.get(type);
        EXPECT_EQ(got.frameId, 0);
        EXPECT_TRUE(got.result.empty());
    }
}

TEST_F(DetectionHistory, NewestEntryOfEachListIsReturned) {
    // The scores are 0.1 to 0.6 by frame. Reading back 0.6 proves that frame 6's map is the
    // newest, not just its id.
    for (long long fid = 1; fid <= 6; ++fid) history.append(fid, kPart, oneBox(0.1f * fid));
    // An append to the other list must leave the part list's newest entry alone.
    history.append(7, kClass, oneBox(0.7f));
    EXPECT_EQ(history.get(kPart).frameId, 6);
    EXPECT_FLOAT_EQ(history.get(kPart).result.at(1)[0].score, 0.6f);
    EXPECT_EQ(history.get(kClass).frameId, 7);
    history.append(8, kPart, {});
    EXPECT_EQ(history.get(kPart).frameId, 8);
    EXPECT_TRUE(history.get(kPart).result.empty()) << "an empty map is kept as it is";
}

// A task of another pipeline on frame N reads the newest result of an
// earlier frame, whether the detector has finished frame N yet or not.
TEST_F(DetectionHistory, TheNewestEntryBeforeAFrameIgnoresThatFrameAndLaterOnes) {
    // With nothing stored, get_before gives frame 0, just as get does on an empty list.
    EXPECT_EQ(history.get_before(kClass, 5).frameId, 0) << "empty";
    for (long long fid : {2, 4, 5}) history.append(fid, kClass, oneBox(0.1f * fid));
    struct Case {
        long long frame;
        long long expected;  // 0: none
    };
    // Frames 2, 4 and 5 are stored. The answer is the largest stored id strictly below the asked
    // frame: asking for 5 gives 4, and asking for 2 gives none.
    const Case kCases[] = {{6, 5}, {5, 4}, {4, 2}, {3, 2}, {2, 0}};
    for (const Case& c : kCases) {
        const Fid8MapCate2Rois got = history.get_before(kClass, c.frame);
        EXPECT_EQ(got.frameId, c.expected) << c.frame;
        if (c.expected != 0) {
            EXPECT_FLOAT_EQ(got.result.at(1)[0].score, 0.1f * c.expected) << c.frame;
        }
    }
}

TEST_F(DetectionHistory, StoredAndReturnedMapsAreCopies) {
    DetectorResult map = oneBox(0.5f);
    history.append(1, kClass, map);
    // Clearing the caller's map after append must not touch the stored box.
    map[1].clear();
    Fid8MapCate2Rois got = history.get(kClass);
    ASSERT_EQ(got.result.at(1).size(), 1u);
    // Clearing the returned copy must not reach the store either.
    got.result.clear();
    EXPECT_EQ(history.get(kClass).result.at(1).size(), 1u);
}

TEST_F(DetectionHistory, TheOneInstanceIsShared) {
    EXPECT_EQ(DetectorRoisHistory::Instance(), DetectorRoisHistory::Instance());
}

TEST(DetectionHistoryDeathTest, OtherTypesEndTheProcess) {
    // The threadsafe style runs each death statement in a fresh run of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(DetectorRoisHistory::Instance()->append(1, 4, {}), "Unknown Type: 4");
    EXPECT_DEATH(DetectorRoisHistory::Instance()->get(0), "Unknown Type: 0");
}
