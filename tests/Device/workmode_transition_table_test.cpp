// Every (from, to) pair of the six work modes, with and without a preset
// having positioned the camera: what the change does on the simulated
// devices and in the parts it resets, compared with the transition table.

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Mix/commif.h"
#include "Pipelines/PipelineStores.h"
#include "Select/TargetSelection.h"
#include "TaskFunc/ControllerFunc.h"
#include "TaskFunc/GimbalController.h"
#include "TaskFunc/HybridController.h"
#include "Tasks/TaskAutoFraming.h"
#include "Tasks/TaskFace.h"
#include "Tasks/TaskHandTracker.h"
#include "Tasks/TaskHandpose.h"
#include "Tasks/TaskWhiteBoard.h"
#include "WorkModeFixture.h"
#include "kelo_core/Clock.h"
#include "support/LogCapture.h"

namespace {

using M = WorkModeEnum;

constexpr M kModes[] = {M::NORMAL, M::GROUP, M::TRACKING, M::HAND_TRACKING, M::DESKTOP, M::WHITE_BOARD};

// The steps as the test sees them, one word each:
//   clear   the targets are gone          stop    the gimbal was stopped
//   zoom    the zoom restored              select  a new target was selected
//   submode the tracker sub mode applied   group   the group window set
//   hand    moved to the hand-tracking view (and its gains reset)
//   desk    moved to the desktop view      back    moved back to where the desktop started
//   soft    the gimbal's soft start restarted
//   pause   the change paused (200 ms)
struct Row {
    M from, to;
    const char* steps;        // preset_triggered false
    const char* stepsPreset;  // preset_triggered true
};

// Sub mode 0 throughout, with one target present before each change. The
// sub-mode dependent steps have tests of their own.
const Row kTable[] = {
    {M::NORMAL, M::NORMAL, "", ""},
    {M::NORMAL, M::GROUP, "group", "group"},
    {M::NORMAL, M::TRACKING, "submode", "submode"},
    {M::NORMAL, M::HAND_TRACKING, "hand", ""},
    {M::NORMAL, M::DESKTOP, "desk", ""},
    {M::NORMAL, M::WHITE_BOARD, "stop", "stop"},

    {M::GROUP, M::NORMAL, "pause zoom", ""},
    {M::GROUP, M::GROUP, "", ""},
    {M::GROUP, M::TRACKING, "pause zoom submode", "pause submode"},
    {M::GROUP, M::HAND_TRACKING, "pause hand", ""},
    {M::GROUP, M::DESKTOP, "pause desk", ""},
    {M::GROUP, M::WHITE_BOARD, "pause stop", ""},

    {M::TRACKING, M::NORMAL, "clear pause", "clear"},
    {M::TRACKING, M::GROUP, "clear group", "clear group"},
    {M::TRACKING, M::TRACKING, "select soft submode pause zoom", "select soft submode"},
    {M::TRACKING, M::HAND_TRACKING, "clear pause hand", "clear"},
    {M::TRACKING, M::DESKTOP, "clear desk", "clear"},
    {M::TRACKING, M::WHITE_BOARD, "clear stop", "clear"},

    {M::HAND_TRACKING, M::NORMAL, "pause zoom", ""},
    {M::HAND_TRACKING, M::GROUP, "group", "group"},
    {M::HAND_TRACKING, M::TRACKING, "submode pause zoom", "submode"},
    {M::HAND_TRACKING, M::HAND_TRACKING, "", ""},
    {M::HAND_TRACKING, M::DESKTOP, "pause desk", ""},
    {M::HAND_TRACKING, M::WHITE_BOARD, "stop", "stop"},

    {M::DESKTOP, M::NORMAL, "clear back", "clear"},
    {M::DESKTOP, M::GROUP, "clear back group", "clear group"},
    {M::DESKTOP, M::TRACKING, "back submode", "submode"},
    {M::DESKTOP, M::HAND_TRACKING, "clear hand", "clear"},
    {M::DESKTOP, M::DESKTOP, "", ""},
    {M::DESKTOP, M::WHITE_BOARD, "clear stop", "clear stop"},

    {M::WHITE_BOARD, M::NORMAL, "clear zoom", "clear"},
    {M::WHITE_BOARD, M::GROUP, "clear group", "clear group"},
    {M::WHITE_BOARD, M::TRACKING, "submode zoom", "submode"},
    {M::WHITE_BOARD, M::HAND_TRACKING, "clear hand", "clear"},
    {M::WHITE_BOARD, M::DESKTOP, "clear desk", "clear"},
    {M::WHITE_BOARD, M::WHITE_BOARD, "", ""},
};

std::set<std::string> words(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

std::string join(const std::set<std::string>& s) {
    std::string out;
    for (const auto& w : s) out += (out.empty() ? "" : " ") + w;
    return out;
}

// The placeholders written before each change, so that a reset shows.
constexpr float kTauBefore = 9.0f;
const BoundBox<float> kWindowBefore(0.1f, 0.1f, 0.2f, 0.2f);
// A move ends within its tolerance of one degree.
constexpr float kArrived = 1.0f;
// The pause is 200 ms on the clock the transition sleeps on.
constexpr double kPauseMs = 200.0;

struct Param {
    M from;
    bool preset;
};

void PrintTo(const Param& p, std::ostream* os) {
    *os << WorkModeManager::mode_string(p.from) << (p.preset ? ", preset triggered" : "");
}

class TransitionTableTest : public WorkModeFixture, public ::testing::WithParamInterface<Param> {
protected:
    // The placeholders and one target.
    void prime() {
        commif::selection::fake_select();
        ASSERT_EQ(commif::target_num(), 1u);
        GimbalController::Instance()->soft_start_tau.store(kTauBefore);
        singleton_TaskAutoFraming()->controller->reset(kWindowBefore);
        {
            auto tm = singleton_TaskAutoFraming()->trace_manager;
            std::lock_guard<std::recursive_mutex> lock(tm->traces_mutex);
            tm->traces.clear();
            tm->traces[0x800][1] = std::make_shared<TargetTrace>(0x800, 1, 0, std::weak_ptr<ImageBase>(),
                                                                 BoundBox<float>(), nullptr);
        }
        const auto gains = singleton_HandTracker_GainAdapter();
        gains->x->gain.store(0.5f);
        gains->y->gain.store(0.5f);
        gains->x->window.assign(3, 1.0f);
        {
            const auto ht = singleton_TaskHandTracker();
            std::lock_guard<std::mutex> lock(ht->mutex);
            ht->hand_valid = true;
        }
        singleton_TaskWhiteBoard()->board_tracking.store(0);
        singleton_TaskWhiteBoard()->laser_wanted.store(7);
        GpcStatus::Instance()->idle.store(0);
    }

    // NORMAL and DESKTOP have no task of their own.
    static bool taskEnabled(M mode) {
        switch (mode) {
            case M::GROUP:
                return singleton_TaskAutoFraming()->is_enabled();
            case M::TRACKING:
                return singleton_TaskFace()->is_enabled();
            case M::HAND_TRACKING:
                return singleton_TaskHandTracker()->is_enabled();
            case M::WHITE_BOARD:
                return singleton_TaskWhiteBoard()->is_enabled();
            default:
                return true;
        }
    }
};

TEST_P(TransitionTableTest, EveryTargetMode) {
    const M from = GetParam().from;
    const bool p = GetParam().preset;
    for (const Row& row : kTable) {
        if (row.from != from) continue;
        const M to = row.to;
        SCOPED_TRACE(WorkModeManager::mode_string(from) + " -> " + WorkModeManager::mode_string(to) +
                     (p ? ", preset triggered" : ""));
        placeGimbal(0, 0);
        startIn(from);
        prime();
        clearCommands();
        const size_t actionsBefore = h.reports(PresetActions::kTriggerCmd).size();
        const size_t notificationsBefore = h.reports(WorkModeManager::kNotifyCmd).size();

        LogCapture log;
        const Clock<> clock;
        ASSERT_TRUE(m->set_mode_sync(to, 0, p, false, nullptr));
        const double elapsedMs = clock.elapsed_ms();
        drain();

        // What happened, in the table's words.
        std::set<std::string> seen;
        if (commif::target_num() == 0) seen.insert("clear");
        if (!h.sim().commands(GimbalCmd::STOP).empty()) seen.insert("stop");
        if (log.contains("generate a non-alive target due to region controller mode.")) seen.insert("select");
        if (log.contains("Tracker submode from 0 -> 0", google::GLOG_WARNING)) seen.insert("submode");
        if (singleton_TaskAutoFraming()->controller->get_roi() == BoundBox<float>(0, 0, 1, 1))
            seen.insert("group");
        if (GimbalController::Instance()->soft_start_tau.load() != kTauBefore) seen.insert("soft");
        const size_t moves = distinctCount(h.sim().commands(GimbalCmd::TRIGGER_PRESET));
        ASSERT_LE(moves, 1u) << "one move at most";
        const float pitch = h.sim().angles().pitch;
        size_t movesWithZoom = 0;
        if (moves == 1) {
            if (std::fabs(pitch - kHandPitch) < kArrived) {
                seen.insert("hand");
                ++movesWithZoom;
            } else if (std::fabs(pitch - kDeskPitch) < kArrived) {
                seen.insert("desk");
            } else if (std::fabs(pitch) < kArrived) {
                seen.insert("back");
                ++movesWithZoom;
            }
        }
        const auto zooms = h.cameraSim().commands(CameraCmd::SET_ZOOM_RATIO);
        for (const auto& z : zooms) {
            // Speed 30 and the user's ratio 1.0 (1000), whether restored or moved to.
            EXPECT_EQ(hexOf(z.payload), "1e 00 e8 03 00 00");
        }
        if (zooms.size() > movesWithZoom) seen.insert("zoom");
        EXPECT_LE(zooms.size(), movesWithZoom + 1);

        std::set<std::string> expected = words(p ? row.stepsPreset : row.steps);
        const bool pauses = expected.erase("pause") > 0;
        if (pauses) {
            EXPECT_GE(elapsedMs, kPauseMs);
        }
        EXPECT_EQ(join(seen), join(expected));

        // The moves' own effects: the hand-tracking view's gains start again,
        // and every arrival sends the view's camera actions.
        const auto gains = singleton_HandTracker_GainAdapter();
        EXPECT_EQ(gains->x->gain.load() == 1.0f && gains->y->gain.load() == 1.0f && gains->x->window.empty(),
                  seen.count("hand") == 1);
        const auto actions = h.reports(PresetActions::kTriggerCmd);
        ASSERT_EQ(actions.size() - actionsBefore, moves);
        if (moves == 1) {
            const bool handActions = actions.back().payload == kHandActions;
            EXPECT_EQ(handActions, seen.count("hand") == 1);
        }

        // The mode, the tasks around it and their resets.
        EXPECT_EQ(m->get_mode(), to);
        EXPECT_EQ(m->get_tracker_sub_mode(), 0);
        for (const M mode : kModes) {
            if (mode == to) {
                EXPECT_TRUE(taskEnabled(mode)) << WorkModeManager::mode_string(mode);
            } else if (mode == from && mode != M::NORMAL && mode != M::DESKTOP) {
                EXPECT_FALSE(taskEnabled(mode)) << WorkModeManager::mode_string(mode);
            }
        }
        EXPECT_EQ(singleton_TaskHandpose()->is_enabled(), to != M::HAND_TRACKING);
        EXPECT_EQ(get_frame_gap_of_pipe("PipePartD"), to == M::GROUP ? 1 : kPartDStep);
        EXPECT_EQ(get_frame_gap_of_pipe("PipeAutoFraming"), to == M::GROUP ? 1 : kAutoFramingStep);
        EXPECT_EQ(GpcStatus::Instance()->idle.load(), from == M::TRACKING || to == M::TRACKING ? 1 : 0);
        {
            const auto ht = singleton_TaskHandTracker();
            std::lock_guard<std::mutex> lock(ht->mutex);
            EXPECT_EQ(ht->hand_valid, to != M::HAND_TRACKING);
        }
        EXPECT_EQ(singleton_TaskWhiteBoard()->board_tracking.load(), to == M::WHITE_BOARD ? 1 : 0);
        EXPECT_EQ(singleton_TaskWhiteBoard()->laser_wanted.load(), to == M::WHITE_BOARD ? 0 : 7);
        EXPECT_EQ(singleton_TaskAutoFraming()->trace_manager->size(), to == M::GROUP ? 0u : 1u);
        EXPECT_EQ(h.reports(WorkModeManager::kNotifyCmd).size(), notificationsBefore)
            << "no payload, no notification";
        if (HasFailure()) return;
    }
}

std::vector<Param> allParams() {
    std::vector<Param> out;
    for (const M from : kModes) {
        out.push_back({from, false});
        out.push_back({from, true});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(FromEachMode, TransitionTableTest, ::testing::ValuesIn(allParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return modeName(info.param.from) + (info.param.preset ? "_Preset" : "");
                         });

}  // namespace
