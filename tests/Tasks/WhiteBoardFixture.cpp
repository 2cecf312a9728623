/*
 * Sets up a hand-fed whiteboard test. prepared() runs its one-time setup once per process: it
 * points the configuration at the deploy tree, gives userdata a temporary root and loads the
 * bundled landscape and portrait parameter stores. On every call it then forces WHITE_BOARD mode.
 * SetUp takes the shared whiteboard task, enables and resets it, and counts the result reports
 * already present so resultPayloads returns only those sent since. frame() turns a Shot into one
 * frame's time stamp and two annotated images, pass() advances the clock one period and runs the
 * task on it, and decodeResult splits a fixed-size result payload into its fields.
 */
#include "WhiteBoardFixture.h"

#include "DetectorEnv.h"
#include "Device/WorkModeManager.h"
#include "Modules/ModuleSBD.h"
#include "kelo_core/Helper.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/ParamStore.h"
#include "support/TempDir.h"

namespace {

// Keys under which frame() files the time stamp and the two images in the frame's resource map.
constexpr uint64_t kFrameTime = 1;
constexpr uint64_t kLargeImage = 2;
constexpr uint64_t kSmallImage = 4;
// Path slot given the temporary directory as the userdata root.
constexpr int kUserdataRootSlot = 1;
// Size of the large image when the caller passes none: 640 x 360 is landscape 16:9.
constexpr int kLargeWidth = 640, kLargeHeight = 360;

}  // namespace

// Corners as fractions of the frame, slightly skewed so that no edge is exactly horizontal or
// vertical.
const WhiteBoardFixture::Corners WhiteBoardFixture::kCentredBoard = {
    Point<float>(0.25f, 0.2f), Point<float>(0.75f, 0.22f), Point<float>(0.76f, 0.8f),
    Point<float>(0.24f, 0.78f)};
// An axis-aligned box spanning x 0.01 to 0.31 and y 0.03 to 0.41, almost touching the frame's
// origin corner.
const WhiteBoardFixture::Corners WhiteBoardFixture::kCornerBoard = {
    Point<float>(0.01f, 0.03f), Point<float>(0.31f, 0.03f), Point<float>(0.31f, 0.41f),
    Point<float>(0.01f, 0.41f)};
// (0.4, 0.45) lies within the centred board's corners; (0.9, 0.9) lies outside both boards.
const Point<float> WhiteBoardFixture::kSpotOnBoard(0.4f, 0.45f);
const Point<float> WhiteBoardFixture::kSpotOffBoard(0.9f, 0.9f);

GimbalHarness& WhiteBoardFixture::prepared() {
    // The flag makes the store loading happen once per process, while the mode below is set again
    // on every call.
    static bool done = false;
    if (!done) {
        done = true;
        const std::string root = use_deploy_config();
        // Static, so the directory and its path outlive this call and stay valid for the rest of
        // the run.
        static TempDir userdata;
        GlobalPathCfg::set(kUserdataRootSlot, userdata.path());
        // The bundled tunables, before the harness loads its own.
        singleton_ParamStore(root + "/config/common/param_landscape.json", false, 0, true);
        // Same call with the portrait file; the last argument is false here and true for the
        // landscape file above.
        singleton_ParamStore(root + "/config/common/param_portrait.json", false, 0, false);
    }
    GimbalHarness& harness = GimbalHarness::get();
    WorkModeManager* modes = WorkModeManager::Instance();
    // Each fixture builds `h` through this function, so every test starts in WHITE_BOARD even when
    // the last one changed the mode; the mode is written under the manager's own mutex.
    std::lock_guard<std::mutex> lock(modes->mode_mutex);
    modes->current_mode = WorkModeEnum::WHITE_BOARD;
    return harness;
}

void WhiteBoardFixture::SetUp() {
    // The task is a process-wide singleton, so each test re-enables and resets it rather than
    // relying on state left by the previous test.
    task = singleton_TaskWhiteBoard();
    task->enabled(true);
    task->reset(false);
    // Baseline for resultPayloads: reports already present before this test are skipped.
    resultsBefore_ = h.reports(WhiteBoardResult::kCommandId).size();
}

AnnotationRecord WhiteBoardFixture::truthOf(const Shot& shot) {
    AnnotationRecord truth;
    truth.hasWhiteboard = shot.board;
    for (int i = 0; i < 4; ++i) truth.whiteboard[i] = shot.corners[size_t(i)];
    truth.hasLaserSpot = shot.laser;
    truth.laserSpot = shot.spot;
    return truth;
}

TaskDependency WhiteBoardFixture::frame(const Shot& shot, int64_t timeUs, const ImageBase::Ptr& large) {
    // The network reports its dimensions height first, so the small image is built as width x
    // height; this local `h` hides the member harness inside this method.
    const auto [h, w] = produce_sbd_module()->network->getImageDim();
    auto small = std::make_shared<ImageBase>(int(w), int(h));
    small->set_annotations(truthOf(shot));
    // A passed image is reused: its fill and annotations below replace whatever the previous frame
    // left in it.
    ImageBase::Ptr big = large ? large : std::make_shared<ImageBase>(kLargeWidth, kLargeHeight);
    // New pixels for the new frame, as the reader copies them in.
    big->fill(shot.laser ? Rgb{200, 60, 60} : Rgb{90, 90, 90});
    // Both images carry the same truth, so the board and laser detectors see one scene whichever
    // image they read.
    big->set_annotations(truthOf(shot));
    auto time = std::make_shared<FrameTime>();
    time->value = timeUs;
    CombFidMapResBaseRW entry;
    // Pre-increment: the first frame of a fixture gets id 1, and ids keep rising across passes.
    entry.fid = ++fid_;
    entry.mapIn[kFrameTime] = time;
    entry.mapIn[kLargeImage] = std::make_shared<ResourceImage>(big, "large");
    entry.mapIn[kSmallImage] = std::make_shared<ResourceImage>(small, "small");
    TaskDependency depend;
    depend.id8resVec = {entry};
    depend.frameTimeUs = timeUs;
    depend.frameFlag = 1;
    // The region of interest is the whole frame, in fractions.
    depend.roi = BoundBox<float>(0, 0, 1, 1);
    return depend;
}

void WhiteBoardFixture::pass(const Shot& shot, const ImageBase::Ptr& large) {
    // Pre-increment, so the first pass is stamped 33333 us and the second 66666 us, never 0.
    nowUs_ += kFramePeriodUs;
    task->run_once(frame(shot, nowUs_, large));
}

std::vector<std::string> WhiteBoardFixture::resultPayloads() {
    // Waits until every packet sent so far has arrived, so no result still in flight is missed.
    h.sync();
    std::vector<std::string> out;
    const auto all = h.reports(WhiteBoardResult::kCommandId);
    // Starts at the baseline from SetUp, keeping the reports in arrival order.
    for (size_t i = resultsBefore_; i < all.size(); ++i) out.push_back(all[i].payload);
    return out;
}

ResultPayload decodeResult(const std::string& payload) {
    ResultPayload r;
    // A wrong size fails the test, and the zeroed struct is returned instead of reading past the
    // end.
    EXPECT_EQ(payload.size(), size_t(WhiteBoardResult::kPayloadSize));
    if (payload.size() != size_t(WhiteBoardResult::kPayloadSize)) return r;
    // Layout: byte 0 laser flag, byte 1 board flag, byte 2 type, little-endian floats at 3 and 7
    // for the spot, then eight corner floats from 11 to 42, so a payload needs at least 43 bytes.
    const auto* b = reinterpret_cast<const uint8_t*>(payload.data());
    r.laser = b[0];
    r.board = b[1];
    r.type = b[2];
    r.laserX = le::getF32(b + 3);
    r.laserY = le::getF32(b + 7);
    for (int i = 0; i < 8; ++i) r.corners[i] = le::getF32(b + 11 + 4 * i);
    return r;
}
