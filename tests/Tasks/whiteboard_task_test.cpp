// The whiteboard search without the laser: the board vote, the gimbal move
// phase against the simulated gimbal, the result the camera receives, and
// resets.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Device/WorkModeManager.h"
#include "WhiteBoardFixture.h"
#include "kelo_core/Clock.h"
#include "support/LogCapture.h"

namespace {

// Decoded corners are quantised to 1/16 input pixel of the 512 x 288 input.
constexpr float kCornerTol = 0.005f;

// Builds an axis-aligned board whose corners run x0y0, x1y0, x1y1, x0y1 from p0 to p3, so its
// eight coordinates match cornersOf(x0, y0, x1, y1). The type defaults to 0, the type the
// unlabelled cases expect.
TypedUnbox rect(float x0, float y0, float x1, float y1, float score, int32_t type = 0) {
    TypedUnbox b;
    b.type = type;
    b.unbox.p0 = {x0, y0};
    b.unbox.p1 = {x1, y0};
    b.unbox.p2 = {x1, y1};
    b.unbox.p3 = {x0, y1};
    b.unbox.score = score;
    return b;
}

// x0, y0, x1, y1 of an axis-aligned board, as its 8 corner coordinates.
std::array<float, 8> cornersOf(float x0, float y0, float x1, float y1) {
    // Same order as rect(), so an expected cluster written as cornersOf(x0, y0, x1, y1) compares
    // element by element with cornersOf(const UNBox&).
    return {x0, y0, x1, y0, x1, y1, x0, y1};
}

// Flattens p0 to p3 as x, y pairs, the same layout as ResultPayload::corners, which the packet
// test checks against the same rect.
std::array<float, 8> cornersOf(const UNBox& u) {
    return {u.p0.x, u.p0.y, u.p1.x, u.p1.y, u.p2.x, u.p2.y, u.p3.x, u.p3.y};
}

// Checks the eight interleaved coordinates against four points; the message names the corner and
// axis that failed. A tolerance of 0 asks for exact equality.
void expectCorners(const float* got, const WhiteBoardFixture::Corners& want, float tol) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(got[2 * i], want[size_t(i)].x, tol) << "p" << i << ".x";
        EXPECT_NEAR(got[2 * i + 1], want[size_t(i)].y, tol) << "p" << i << ".y";
    }
}

// The corners a result carries when no board is found, as the empty-packet checks below compare
// against.
const WhiteBoardFixture::Corners kWholeFrame = {Point<float>(0, 0), Point<float>(1, 0), Point<float>(1, 1),
                                                Point<float>(0, 1)};

}  // namespace

TEST(WhiteBoardVote, ClustersBoardsByOverlapWithEachClusterHead) {
    struct Cluster {
        int32_t votes;
        int32_t type;
        float score;
        std::array<float, 8> corners;
    };
    struct Case {
        const char* name;
        std::vector<TypedUnbox> boards;
        std::vector<Cluster> clusters;
    };
    // Worked number for the three-frame case: the scores sum to 1.0, so x0 = 0.5 * 0.20 + 0.3 *
    // 0.22 + 0.2 * 0.20 = 0.206 and y0 = 0.5 * 0.20 + 0.3 * 0.20 + 0.2 * 0.24 = 0.208. The head's
    // score of 0.5 is kept, and the cluster has 3 votes.
    const Case cases[] = {
        {"nothing gathered", {}, {}},
        // Listed out of score order: the best board heads the cluster; the
        // corners are the means weighted 0.5, 0.3, 0.2.
        {"three frames with one board each at nearly the same place",
         {rect(0.22f, 0.20f, 0.62f, 0.60f, 0.3f, 7), rect(0.20f, 0.24f, 0.60f, 0.64f, 0.2f, 7),
          rect(0.20f, 0.20f, 0.60f, 0.60f, 0.5f, 7)},
         {{3, 7, 0.5f, cornersOf(0.206f, 0.208f, 0.606f, 0.608f)}}},
        // IoU 0.1 / 0.22 = 0.45 with the head: neither joined nor a board of its own.
        {"a second board overlapping the head between 0.3 and 0.5 is dropped",
         {rect(0.0f, 0.0f, 0.4f, 0.4f, 0.9f), rect(0.15f, 0.0f, 0.55f, 0.4f, 0.8f)},
         {{1, 0, 0.9f, cornersOf(0.0f, 0.0f, 0.4f, 0.4f)}}},
        {"a board apart starts its own cluster",
         {rect(0.0f, 0.0f, 0.4f, 0.4f, 0.9f), rect(0.6f, 0.6f, 0.9f, 0.9f, 0.8f, 1)},
         {{1, 0, 0.9f, cornersOf(0.0f, 0.0f, 0.4f, 0.4f)}, {1, 1, 0.8f, cornersOf(0.6f, 0.6f, 0.9f, 0.9f)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each cluster comes back as a pair: .first is the merged board and .second its vote
        // count. In these cases the clusters are listed in falling head score.
        const TaskWhiteBoard::BoardVotes got =
            TaskWhiteBoard::nms_vote(std::deque<TypedUnbox>(c.boards.begin(), c.boards.end()),
                                     TaskWhiteBoard::kDiscardIoU, TaskWhiteBoard::kJoinIoU);
        ASSERT_EQ(got.size(), c.clusters.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].second, c.clusters[i].votes);
            EXPECT_EQ(got[i].first.type, c.clusters[i].type);
            EXPECT_FLOAT_EQ(got[i].first.unbox.score, c.clusters[i].score);
            const auto corners = cornersOf(got[i].first.unbox);
            for (size_t k = 0; k < 8; ++k) EXPECT_NEAR(corners[k], c.clusters[i].corners[k], 1e-6f) << k;
        }
    }
}

// Needs more than half the frames: 2 of 3 is enough, 1 of 3 is not. Of the boards that qualify,
// the larger area wins; the small board is 0.04 and the large one 0.2. The large board is seen in
// only one frame of the last case, so it loses to the small one.
TEST(WhiteBoardVote, KeepsTheLargestBoardOfMoreThanHalfTheFrames) {
    const TypedUnbox small = rect(0.1f, 0.1f, 0.3f, 0.3f, 0.9f, 1);
    const TypedUnbox large = rect(0.5f, 0.4f, 0.9f, 0.9f, 0.8f, 2);
    struct Case {
        const char* name;
        std::vector<std::vector<TypedUnbox>> frames;
        int32_t type;  // of the board returned; -1 for none
    };
    const Case cases[] = {
        {"a board in every frame", {{small}, {small}, {small}}, 1},
        {"a board in two frames of three", {{small}, {}, {small}}, 1},
        {"a board in one frame of three", {{}, {small}, {}}, -1},
        {"two boards in every frame: the larger", {{small, large}, {large, small}, {small, large}}, 2},
        {"the larger board in one frame only", {{small, large}, {small}, {small}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SBDFrame got = TaskWhiteBoard::analyze_board(c.frames);
        EXPECT_FALSE(got.laser_found);
        if (c.type < 0) {
            EXPECT_TRUE(got.boards.empty());
        } else {
            ASSERT_EQ(got.boards.size(), 1u);
            EXPECT_EQ(got.boards[0].type, c.type);
        }
    }
}

// The layout is laser_found, board_found and board_type as one byte each, then laser_x and laser_y
// as little-endian floats, then the eight corner floats: 3 + 8 + 32 = 43 bytes, with no score.
TEST(WhiteBoardResultPacket, LaysOutFortyThreeBytes) {
    WhiteBoardResult r;
    r.laser_found = 1;
    r.board_found = 1;
    r.board_type = 0x2A;
    r.laser_x = 0.25f;
    r.laser_y = -1.0f;
    r.unbox = rect(0.1f, 0.2f, 0.3f, 0.4f, 0.9f).unbox;
    const std::string p = r.payload();
    ASSERT_EQ(p.size(), 43u);
    // 0.25 = 0x3e800000, -1 = 0xbf800000, 0.1 = 0x3dcccccd.
    EXPECT_EQ(p.substr(0, 11), std::string("\x01\x01\x2a\x00\x00\x80\x3e\x00\x00\x80\xbf", 11));
    EXPECT_EQ(p.substr(11, 4), std::string("\xcd\xcc\xcc\x3d", 4));
    const ResultPayload d = decodeResult(p);
    const float want[8] = {0.1f, 0.2f, 0.3f, 0.2f, 0.3f, 0.4f, 0.1f, 0.4f};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(d.corners[i], want[i]);

    // A default result has both flags and the type at zero, the laser at -1, -1 and the whole
    // frame as its corners.
    const std::string none = WhiteBoardResult().payload();
    EXPECT_EQ(none.substr(0, 3), std::string("\0\0\0", 3));
    const ResultPayload n = decodeResult(none);
    EXPECT_EQ(n.laserX, -1.0f);
    EXPECT_EQ(n.laserY, -1.0f);
    expectCorners(n.corners, kWholeFrame, 0);

    // The TypedUnbox form takes 40 bytes and starts with its int32 type in little-endian order:
    // 0x01020304 becomes 04 03 02 01.
    uint8_t typed[40];
    TypedUnbox t = rect(0.1f, 0.2f, 0.3f, 0.4f, 0.9f, 0x01020304);
    EXPECT_EQ(t.serialize(typed, sizeof typed), 40);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(typed), 4), std::string("\x04\x03\x02\x01", 4));
}

TEST(WhiteBoardTaskDeath, AnEmptyDependencyIsFatal) {
    // The threadsafe style runs the death test in a freshly started copy of the binary, not a
    // fork, which matters once other tests have started threads. The regex escapes the parentheses
    // of the failed check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(singleton_TaskWhiteBoard()->work(TaskDependency()),
                 "Check failed: not depend.id8resVec.empty\\(\\) ");
}

using WhiteBoardTask = WhiteBoardFixture;

// The third empty frame ends the move phase and is also the first gathered frame. The board then
// appears in one of three gathered frames only, which the majority vote rejects, so the single
// packet is the default result.
TEST_F(WhiteBoardTask, ThreeFramesWithoutABoardEndTheMovePhaseAndABoardOfOneFrameIsDropped) {
    LogCapture log;
    const Shot empty;
    Shot board;
    board.board = true;
    board.corners = kCentredBoard;

    pass(empty);
    pass(empty);
    // Each of the first two empty frames logs this warning once while the move phase continues.
    EXPECT_EQ(log.find("Board has not reached to a reasonable place.", google::WARNING).size(), 2u);
    EXPECT_FALSE(log.contains("SBD has gather"));
    EXPECT_EQ(task->move_done.load(), 0);
    pass(empty);
    EXPECT_EQ(task->move_done.load(), 1);
    EXPECT_TRUE(log.contains("SBD has gather 1 frames.", google::WARNING));
    // Gathering: the board of the second frame only, then none.
    pass(board);
    EXPECT_TRUE(log.contains("SBD has gather 2 frames.", google::WARNING));
    EXPECT_TRUE(resultPayloads().empty());
    pass(empty);
    EXPECT_TRUE(log.contains("No board is found, skipped.", google::WARNING));
    EXPECT_EQ(task->finished.load(), 1);

    const auto payloads = resultPayloads();
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].substr(0, 3), std::string("\0\0\0", 3));
    const ResultPayload r = decodeResult(payloads[0]);
    EXPECT_EQ(r.laserX, -1.0f);
    EXPECT_EQ(r.laserY, -1.0f);
    expectCorners(r.corners, kWholeFrame, 0);
}

// The board is centred, so the first frame stops the gimbal and is not gathered. The next three
// frames are gathered and produce exactly one packet.
TEST_F(WhiteBoardTask, AReasonableBoardStopsTheGimbalThenThreeFramesGiveTheResultOnce) {
    LogCapture log;
    Shot board;
    board.board = true;
    board.corners = kCentredBoard;
    h.drainAndClear();
    pass(board);
    EXPECT_TRUE(h.waitCommands(GimbalCmd::STOP)) << "the gimbal was not stopped";
    EXPECT_EQ(task->move_done.load(), 1);
    EXPECT_FALSE(log.contains("SBD has gather"));
    EXPECT_TRUE(log.contains("Found WhiteBoard: type=0, location=\np0: ", google::WARNING));

    for (int i = 0; i < 3; ++i) pass(board);
    auto payloads = resultPayloads();
    ASSERT_EQ(payloads.size(), 1u);
    const ResultPayload r = decodeResult(payloads[0]);
    EXPECT_EQ(r.laser, 0);
    EXPECT_EQ(r.board, 1);
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.laserX, -1.0f);
    expectCorners(r.corners, kCentredBoard, kCornerTol);
    EXPECT_EQ(task->result().board_found, 1);

    // Silent after its result: no more detection, no more packets.
    log.clear();
    for (int i = 0; i < 4; ++i) pass(board);
    EXPECT_TRUE(log.find("Board").empty() && log.find("SBD").empty());
    EXPECT_EQ(resultPayloads().size(), 1u);

    // A reset puts the default result at once and starts a new search.
    task->reset(false);
    const WhiteBoardResult fresh = task->result();
    EXPECT_EQ(fresh.board_found, 0);
    EXPECT_EQ(fresh.laser_x, -1.0f);
    // After the reset, one frame is the move phase and three are gathered, which gives the second
    // packet.
    for (int i = 0; i < 4; ++i) pass(board);
    EXPECT_EQ(resultPayloads().size(), 2u);
}

// The gimbal commands run on ManualTime and the timeout on frame time stamps, so each step
// advances both by the same amount. 4900 ms stays under the limit; adding 150 ms makes 5050 ms,
// which is over 5 s.
TEST_F(WhiteBoardTask, AnUnreasonableBoardIsSteeredUntilItTimesOutAfterFiveSeconds) {
    timesource::ManualTime time;
    h.settle();
    // The move clock starts with the search, on the frames' time.
    task->reset(false);
    LogCapture log;
    Shot board;
    board.board = true;
    board.corners = kCornerBoard;
    h.drainAndClear();
    pass(board);
    EXPECT_TRUE(h.waitCommands(GimbalCmd::SET_SPEED_TIME)) << "the gimbal was not steered";
    EXPECT_TRUE(h.sim().commands(GimbalCmd::STOP).empty());
    EXPECT_TRUE(log.contains("Board has not reached to a reasonable place.", google::WARNING));
    EXPECT_FALSE(log.contains("SBD has gather"));

    h.advanceAndSync(time, 4900);
    skipFrameTime(4900);
    pass(board);
    EXPECT_FALSE(log.contains("Board move timeout (>5s), skipped."));
    EXPECT_EQ(task->move_done.load(), 0);

    h.advanceAndSync(time, 150);
    skipFrameTime(150);
    pass(board);
    EXPECT_TRUE(log.contains("Board move timeout (>5s), skipped.", google::WARNING));
    // The frame that times out is counted as the first gathered frame.
    EXPECT_TRUE(log.contains("SBD has gather 1 frames.", google::WARNING));
    EXPECT_EQ(task->move_done.load(), 1);
}

TEST_F(WhiteBoardTask, AResetDuringASearchRestartsItBetweenTwoFrames) {
    LogCapture log;
    Shot board;
    board.board = true;
    board.corners = kCentredBoard;
    for (int i = 0; i < 3; ++i) pass(board);
    ASSERT_TRUE(log.contains("SBD has gather 2 frames."));

    h.drainAndClear();
    task->reset(false);
    EXPECT_EQ(task->move_done.load(), 0);
    EXPECT_EQ(task->board_tracking.load(), 1);
    log.clear();
    // The move phase again: the board stops the gimbal and is not gathered.
    pass(board);
    EXPECT_TRUE(h.waitCommands(GimbalCmd::STOP));
    EXPECT_FALSE(log.contains("SBD has gather"));
    for (int i = 0; i < 3; ++i) pass(board);
    EXPECT_TRUE(log.contains("SBD has gather 1 frames."));
    EXPECT_TRUE(log.contains("SBD has gather 3 frames."));
    EXPECT_EQ(resultPayloads().size(), 1u);
}

// Three cases should be ignored without a log line containing "WhiteBoard": a disabled task, a
// work mode other than WHITE_BOARD, and a negative frame id.
TEST_F(WhiteBoardTask, FramesOutsideTheModeOrWithoutResourcesDoNothingOrThrow) {
    LogCapture log;
    Shot board;
    board.board = true;
    board.corners = kCentredBoard;

    task->enabled(false);
    pass(board);
    task->enabled(true);
    {
        WorkModeManager* modes = WorkModeManager::Instance();
        // The mode is shared state guarded by mode_mutex; it is set back to WHITE_BOARD afterwards
        // so that the remaining frames reach the task.
        std::lock_guard<std::mutex> lock(modes->mode_mutex);
        modes->current_mode = WorkModeEnum::NORMAL;
    }
    pass(board);
    {
        WorkModeManager* modes = WorkModeManager::Instance();
        std::lock_guard<std::mutex> lock(modes->mode_mutex);
        modes->current_mode = WorkModeEnum::WHITE_BOARD;
    }
    TaskDependency negative = frame(board, 0);
    negative.id8resVec[0].fid = -1;
    task->run_once(negative);
    EXPECT_TRUE(log.find("WhiteBoard").empty());

    TaskDependency noTime = frame(board, 0);
    // With entry 1 gone from mapIn, run_once throws std::out_of_range rather than skipping the
    // frame.
    noTime.id8resVec[0].mapIn.erase(1);
    EXPECT_THROW(task->run_once(noTime), std::out_of_range);
}

// Resets arrive while frames are being analysed. The test checks that the task neither crashes nor
// deadlocks, and that a later search still ends in exactly one packet.
TEST_F(WhiteBoardTask, ResetsFromAnotherThreadMeetThePipelineOnlyBetweenFrames) {
    Shot board;
    board.board = true;
    board.corners = kCentredBoard;
    Shot lit = board;
    lit.laser = true;
    lit.spot = kSpotOnBoard;
    // A command handler resetting over and over, with and without the laser
    // search, while frames are analysed.
    std::atomic<bool> stop{false};
    std::atomic<int> resets{0};
    std::thread handler([&] {
        while (!stop.load()) {
            // Even counts reset with the laser search and odd counts without, so the two kinds of
            // search alternate under load.
            task->reset(resets.fetch_add(1) % 2 == 0);
            (void)task->result();
        }
    });
    constexpr int kPasses = 40;
    // Every third frame shows the laser spot, so a laser search started by a reset sees frames
    // both with and without it.
    for (int i = 0; i < kPasses; ++i) pass(i % 3 == 0 ? lit : board);
    stop.store(true);
    handler.join();
    EXPECT_GT(resets.load(), 0);

    // The last reset decides the next search, which runs to its one result.
    task->reset(false);
    const size_t before = resultPayloads().size();
    for (int i = 0; i < 4; ++i) pass(board);
    const auto payloads = resultPayloads();
    ASSERT_EQ(payloads.size(), before + 1);
    EXPECT_EQ(decodeResult(payloads.back()).board, 1);
}
