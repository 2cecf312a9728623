/*
 * Feeds the OccuStatus singleton one frame at a time and checks the class it appends to its
 * history, its motion and mode flags, the TaskController's enabled state, which follows mode 0,
 * and the Enter and Exit log lines. The fixture creates the TaskController, waits for the
 * simulated gimbal to report zero yaw and pitch speed because the classes depend on it, and resets
 * OccuStatus so no history carries over from another test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ControlFixture.h"
#include "Device/Gimbal.h"
#include "TaskFunc/GimbalController.h"
#include "Tasks/TaskController.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace {

// A face of width 0.1 shifted right by `shift` widths of that face, its area
// grown by `grow`.
BoundBox<float> face(float shift = 0, float grow = 1) {
    // Width scales by sqrt(grow), so the area scales by grow: face(5, 1.5) is about 0.1225 wide
    // and starts at x 0.9.
    const float w = 0.1f * std::sqrt(grow);
    const float x = 0.4f + shift * 0.1f;
    return {x, 0.4f, x + w, 0.4f + w};
}

struct Step {
    const char* name;
    float scale, scaler_f;
    bool found;
    BoundBox<float> box;
    int32_t klass;  // the class appended to the history
    bool motion;
    int32_t mode;
    const char* log;  // "Enter", "Exit" or nothing
};

class OccuStatusTest : public ControlFixture {
protected:
    void SetUp() override {
        ControlFixture::SetUp();
        // The occlusion state pauses and resumes the controller task once it exists.
        singleton_TaskController();
        // The face classes depend on the gimbal's speed: start at rest.
        ASSERT_TRUE(eventually([&] {
            const GimbalStatus s = h.gimbal()->get_status();
            return s.yaw_v == 0 && s.pitch_v == 0;
        }));
        OccuStatus::Instance()->reset();
    }

    // One update per step; Enter is logged as an error, Exit as a warning, and an empty log string
    // expects neither.
    static void play(const std::vector<Step>& steps) {
        OccuStatus* occu = OccuStatus::Instance();
        for (const Step& s : steps) {
            SCOPED_TRACE(s.name);
            LogCapture log;
            occu->update(s.scale, s.scaler_f, s.found, s.box, 0);
            EXPECT_EQ(occu->get_history().back(), s.klass);
            EXPECT_EQ(occu->motion.load(), s.motion);
            EXPECT_EQ(occu->mode.load(), s.mode);
            EXPECT_EQ(singleton_TaskController()->is_enabled(), s.mode == 0);
            const bool entered = log.contains("OCCU Enter: scaler_f=", google::GLOG_ERROR);
            const bool exited = log.contains("OCCU Exit: scaler_f=", google::GLOG_WARNING);
            EXPECT_EQ(entered, std::string(s.log) == "Enter");
            EXPECT_EQ(exited, std::string(s.log) == "Exit");
        }
    }
};

// With the gimbal at rest.
TEST_F(OccuStatusTest, EntersWithoutFaceOrMotionAndLeavesOnAFaceOrASmallScale) {
    // Enter needs no face, no motion and large enough scale and scaler_f (0.5 and 0.6 suffice); a
    // face or a scale of 0.1 leaves, and a scaler_f of 0.4 does not enter. A first face after none
    // is class -1, and motion is set by one class 2 or two class 1 and cleared by two class 0.
    play({
        {"no face, large enough: enter", 0.5f, 0.6f, false, {}, -1, false, 1, "Enter"},
        {"a face: leave", 0.5f, 0.9f, true, face(), -1, false, 0, "Exit"},
        {"moved 0.25 widths: fast motion", 0.5f, 0.9f, true, face(0.25f), 2, true, 0, ""},
        {"no face while moving: stays out", 0.5f, 0.9f, false, {}, -1, true, 0, ""},
        {"first face again", 0.5f, 0.9f, true, face(0.25f), -1, true, 0, ""},
        {"still: one class 0 after -1 keeps the motion", 0.5f, 0.9f, true, face(0.25f), 0, true, 0, ""},
        {"still again: two classes 0 clear it", 0.5f, 0.9f, true, face(0.25f), 0, false, 0, ""},
        {"no face: enter", 0.5f, 0.9f, false, {}, -1, false, 1, "Enter"},
        {"no face, too small: leave", 0.1f, 0.9f, false, {}, -1, false, 0, "Exit"},
        {"no face, weak: stays out", 0.5f, 0.4f, false, {}, -1, false, 0, ""},
        {"first face", 0.5f, 0.9f, true, face(), -1, false, 0, ""},
        {"grown by 1.5 and moved far: stable drift", 0.5f, 0.9f, true, face(5, 1.5f), -2, false, 0, ""},
        {"moved 0.12 widths: slow motion", 0.5f, 0.9f, true, face(5.15f, 1.5f), 1, false, 0, ""},
        {"again: two slow motions set it", 0.5f, 0.9f, true, face(5.3f, 1.5f), 1, true, 0, ""},
    });
}

TEST_F(OccuStatusTest, HistoryKeepsTheLastTen) {
    OccuStatus* occu = OccuStatus::Instance();
    // Twelve updates leave kWindow entries: the oldest are dropped beyond that bound.
    for (int i = 0; i < 12; ++i) occu->update(0.5f, 0.1f, false, {}, 0);
    EXPECT_EQ(occu->get_history().size(), OccuStatus::kWindow);
}

TEST_F(OccuStatusTest, AnyFaceWhileTheGimbalTurnsIsStill) {
    h.gimbal()->setSpeed(0, 0, 20);
    // While the gimbal turns at kTurningSpeed or more, a jump of 5 widths is class 0 and motion
    // stays off.
    ASSERT_TRUE(eventually([&] { return h.gimbal()->get_status().yaw_v >= OccuStatus::kTurningSpeed; }));
    play({
        {"first face", 0.5f, 0.9f, true, face(), -1, false, 0, ""},
        {"jumped 5 widths", 0.5f, 0.9f, true, face(5), 0, false, 0, ""},
    });
    // Stops the gimbal so the next test's wait for rest can pass.
    h.gimbal()->setSpeed(0, 0, 0);
    h.gimbal()->stop();
}

TEST_F(OccuStatusTest, ResetForgetsAllButTheLastFaceAndEnablesTheControllerTask) {
    OccuStatus* occu = OccuStatus::Instance();
    // Jumps of 2.5 widths set motion before the reset.
    occu->update(0.5f, 0.9f, true, face(), 0);
    occu->update(0.5f, 0.9f, true, face(2.5f), 0);
    occu->update(0.5f, 0.9f, true, face(5.0f), 0);
    ASSERT_TRUE(occu->motion.load());
    singleton_TaskController()->enabled(false);
    LogCapture log;
    occu->reset();
    EXPECT_EQ(occu->mode.load(), 0);
    EXPECT_FALSE(occu->has_face.load());
    EXPECT_FALSE(occu->motion.load());
    EXPECT_TRUE(occu->get_history().empty());
    // Reset keeps the last face box, here the third one's.
    EXPECT_FLOAT_EQ(occu->get_last_face().x0, face(5.0f).x0);
    EXPECT_TRUE(singleton_TaskController()->is_enabled());
    EXPECT_TRUE(log.contains("TaskController enabled.", google::GLOG_WARNING));
}

}  // namespace
