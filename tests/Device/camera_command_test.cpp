/*
 * Sends each camera command the service has, one at a time, and checks on the simulated camera's
 * side that a packet arrived with the expected command id, packet type, payload type and payload
 * bytes. A second test checks two things: the simulated camera applies the acknowledged mirror,
 * flip, rotation and record commands, and the service's cached status shows them later. Both tests
 * use the shared harness's camera and end by putting orientation, recording and zoom back where
 * later tests expect them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CameraHarness.h"
#include "Device/Camera.h"
#include "Device/CameraUtil.h"

namespace {

using devsim::kNon;
using devsim::kPayloadBinary;
using devsim::kPayloadEmpty;
using devsim::kSyncCon;

// One harness serves every test through get(), so the simulated camera and its command record
// outlive each test, and a test must undo what it changes.
class CameraCommandTest : public ::testing::Test {
protected:
    CameraHarness& h = CameraHarness::get();
    Camera* cam = h.camera();
};

// Every command the service sends the camera, as the simulated camera
// receives it off the link.
TEST_F(CameraCommandTest, EveryCommandPayload) {
    struct Case {
        const char* what;
        std::function<void()> send;
        int cmdid;
        int pktType;
        std::string payloadHex;  // empty: no payload
    };
    // The three crop and ROI commands all carry this box, so their payloads start with boxHex;
    // send_gv_roi_ref adds one byte for its flag.
    const BoundBox<float> box(0.25f, 0.5f, 0.75f, 1.0f);
    const std::string boxHex = "00 00 80 3e 00 00 00 3f 00 00 40 3f 00 00 80 3f";
    // Narrow fields keep only their low bits. snapshot(0x102) sends 02 and reportError(0x1ff)
    // sends ff. SetZoomRatio(0x12345, -1) sends speed 0x2345 low byte first and code -1 as four ff
    // bytes.
    const std::vector<Case> cases = {
        {"GetCameraStatus", [] { CameraUtil::GetCameraStatus(); }, 449, kSyncCon, ""},
        {"startRecord", [&] { cam->startRecord(); }, 452, kSyncCon, ""},
        {"stopRecord", [&] { cam->stopRecord(); }, 453, kSyncCon, ""},
        {"snapshot", [&] { cam->snapshot(0x102); }, 454, kSyncCon, "02"},
        {"setRotation", [&] { cam->setRotation(3); }, 456, kSyncCon, "03"},
        {"setMirror", [&] { cam->setMirror(true); }, 457, kSyncCon, "01"},
        {"setFlip", [&] { cam->setFlip(false); }, 458, kSyncCon, "00"},
        {"setMirrorAndFlip", [&] { cam->setMirrorAndFlip(true, false); }, 459, kSyncCon, "01 00"},
        {"SetZoomRatio", [] { CameraUtil::SetZoomRatio(30, 2500); }, 460, kSyncCon, "1e 00 c4 09 00 00"},
        {"SetZoomRatio low 16 bits", [] { CameraUtil::SetZoomRatio(0x12345, -1); }, 460, kSyncCon,
         "45 23 ff ff ff ff"},
        {"stopZoom", [&] { cam->stopZoom(true); }, 461, kSyncCon, ""},
        {"getZoomRatio", [&] { cam->getZoomRatio(); }, 462, kSyncCon, ""},
        {"getViewType", [&] { cam->getViewType(); }, 464, kSyncCon, ""},
        {"reportError", [&] { cam->reportError(0x1ff); }, 466, kSyncCon, "ff"},
        {"notifyLocalTokenEmpty", [&] { cam->notifyLocalTokenEmpty(); }, 468, kNon, ""},
        {"setDigitalZoom", [&] { cam->setDigitalZoom(1.5f, 20); }, 469, kSyncCon, "00 00 c0 3f 14 00 00 00"},
        {"send_white_board_crop_info", [&] { cam->send_white_board_crop_info(box); }, 473, kNon, boxHex},
        {"send_target_part_crop_roi", [&] { cam->send_target_part_crop_roi(box); }, 474, kNon, boxHex},
        {"send_gv_roi_ref", [&] { cam->send_gv_roi_ref(box, true); }, 478, kNon, boxHex + " 01"},
        {"notify_boot_init_ratio", [&] { cam->notify_boot_init_ratio(2.0f); }, 479, kNon, "00 00 00 40"},
    };
    for (const Case& c : cases) {
        // The polling thread asks for 449, 462 and 464 too: look for a packet
        // with exactly this payload among the ones of its id.
        h.drainAndClear();
        c.send();
        std::vector<devsim::CameraModule::Command> got;
        // got is cleared on every try so that each check only sees the packets recorded so far.
        ASSERT_TRUE(eventually([&] {
            got.clear();
            for (const auto& cmd : h.sim().commands(c.cmdid)) {
                if (hexOf(cmd.payload) == c.payloadHex) got.push_back(cmd);
            }
            return !got.empty();
        })) << c.what;
        EXPECT_EQ(got[0].pktType, c.pktType) << c.what;
        // A command with no payload must be marked empty, not binary with zero bytes.
        EXPECT_EQ(got[0].pldType, c.payloadHex.empty() ? kPayloadEmpty : kPayloadBinary) << c.what;
    }
    // The cases left mirror on and rotation 3; other tests start from no mirror or flip, rotation
    // 0 and a forced zoom of 1.0.
    cam->setMirrorAndFlip(false, false);
    cam->setRotation(0);
    cam->setZoomRatio(30, 1.0f, true);
}

// The simulated camera acts on the commands it acknowledges.
TEST_F(CameraCommandTest, SimulatedCameraFollowsCommands) {
    // The first wait shows the simulated camera acted on the commands; the second covers the later
    // poll that copies its state into the service's status.
    cam->setMirrorAndFlip(true, true);
    cam->setRotation(2);
    cam->startRecord();
    ASSERT_TRUE(eventually([&] {
        const auto s = h.sim().state();
        return s.mirror == 1 && s.flip == 1 && s.rotation == 2 && s.record == 1;
    }));
    // ... and the service learns it from the next status answer.
    ASSERT_TRUE(eventually([&] {
        const CameraStatus s = cam->get_status();
        return s.mirror == 1 && s.flip == 1 && s.rotation == 2 && s.record == 1;
    }));

    // Separate setMirror and setFlip calls, not setMirrorAndFlip, show each single command acting
    // on its own.
    cam->setMirror(false);
    cam->setFlip(false);
    cam->setRotation(0);
    cam->stopRecord();
    ASSERT_TRUE(eventually([&] {
        const CameraStatus s = cam->get_status();
        return s.mirror == 0 && s.flip == 0 && s.rotation == 0 && s.record == 0;
    }));
}

}  // namespace
