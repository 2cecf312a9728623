/*
 * Prepares the process once for the hand-pose tests and gives them ways to feed detections and to
 * wait on the packet link. prepared, run by the initializer of h, makes the settings directory and
 * loads the parameter files before the harness is first fetched. flush and gimbalCommandsOf send a
 * marker that nothing else uses and wait for it, so lists read afterwards hold everything sent
 * before.
 */
#include "HandposeFixture.h"

#include <glog/logging.h>

#include "DetectorEnv.h"
#include "Device/Camera.h"
#include "Device/CameraUtil.h"
#include "Device/GimbalUtil.h"
#include "Settings/AiOptions.h"
#include "kelo_core/Helper.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/ParamStore.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace {

constexpr int kUserdataRootSlot = 1;

// The static flag makes later calls return at once; the static TempDir keeps the settings
// directory for the rest of the process.
void prepareProcess() {
    static bool done = false;
    if (done) return;
    done = true;
    static TempDir dir;
    const std::string root = use_deploy_config();
    GlobalPathCfg::set(kUserdataRootSlot, dir.path());
    singleton_ParamStore(root + "/config/common/param_landscape.json", false, 0, true);
    singleton_ParamStore(root + "/config/common/param_portrait.json", false, 0, false);
}

}  // namespace

GimbalHarness& HandposeFixture::prepared() {
    prepareProcess();
    return GimbalHarness::get();
}

void HandposeFixture::SetUp() {
    (void)h.gimbal();
}

void HandposeFixture::setOption(const AiHandposeOptionData& data) {
    AiOptions::Instance().handpose_option->set(data, false, false);
}

void HandposeFixture::classDetections(const DetectorResult& rois) {
    // Each call commits under a new frame id, counting up from 1000001.
    static int64_t fid = 1000000;
    ++fid;
    auto store = singleton_FrameResourceStore();
    auto map = store->prepare(fid, 2 | 8, 1, 1);
    convert<DetectorClassRois>(map.at(8), "test")->put(rois);
    store->commit(fid, 2 | 8);
}

void HandposeFixture::flush() {
    // Snapshot tags 0xc0-0xff, which nothing in the service sends; one link,
    // sent in order, so the tag comes last.
    static int next = 0;
    // next & 0x3f cycles through 64 values, so the tags run 0xc0 to 0xff and then start again;
    // next 65 gives 0xc1.
    const std::string tag(1, static_cast<char>(0xc0 | (next++ & 0x3f)));
    h.camera()->snapshot(static_cast<unsigned char>(tag[0]));
    EXPECT_TRUE(eventually([&] {
        for (const auto& p : h.reports(CameraCmd::SNAPSHOT)) {
            if (p.payload == tag) return true;
        }
        return false;
    })) << "the marker did not arrive";
}

size_t HandposeFixture::gimbalCommandsOf(int cmdid) {
    // Work-mode tags 0xc0-0xff, which nothing in the service sends and the
    // simulated gimbal ignores; one link, sent in order, so the tag comes last.
    static int next = 0;
    const std::string tag(1, static_cast<char>(0xc0 | (next++ & 0x3f)));
    GimbalUtil::SetGimbalWorkMode(static_cast<unsigned char>(tag[0]));
    EXPECT_TRUE(eventually([&] {
        for (const auto& c : h.sim().commands(GimbalCmd::SET_WORK_MODE)) {
            if (c.payload == tag) return true;
        }
        return false;
    })) << "the marker did not arrive";
    // Counted only after the marker arrived, since the link keeps the order.
    return distinctCount(h.sim().commands(cmdid));
}

std::vector<std::string> HandposeFixture::payloadsOf(int cmdid) {
    // Flushing first makes the list hold every packet the service sent before this call.
    flush();
    std::vector<std::string> out;
    for (const auto& p : h.reports(cmdid)) out.push_back(p.payload);
    return out;
}
