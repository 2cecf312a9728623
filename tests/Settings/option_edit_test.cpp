// Loading the options with presets and lists (defaults, repair, the texts
// logged), their editing operations, the resets, and the moves to their
// views against the simulated gimbal and camera.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "GimbalHarness.h"
#include "Settings/AutoFramingOption.h"
#include "Settings/DesktopViewOption.h"
#include "Settings/GimbalOption.h"
#include "Settings/HandTrackingOption.h"
#include "Settings/HandposeOption.h"
#include "Settings/SettingsFiles.h"
#include "kelo_core/Clock.h"

namespace {

// The simulated gimbal's pushes carry hundredths of a degree.
constexpr float kQuantisation = 0.01f;

// Sets roll and base_pitch as well, so the stored views hold known values in every field the tests
// compare.
PresetData viewAt(int id, float pan, float pitch, const std::string& name) {
    PresetData d;
    d.id = id;
    d.pan = pan;
    d.pitch = pitch;
    d.roll = 0;
    d.ratio = 1;
    d.cx = 0.5f;
    d.cy = 0.5f;
    d.alpha = 1;
    d.base_pitch = 0;
    d.name = name;
    return d;
}

// Ids in stored order. The duplicate test relies on this order to tell which copy of an id was
// removed.
std::vector<int> ids(const AiGimbalOption& option) {
    std::vector<int> out;
    for (const auto& d : option.get_all_presets()) out.push_back(d.id);
    return out;
}

// The actions in hex, so a mismatch prints readable bytes.
std::string actionsHex(const PresetActions& a) {
    return hexOf(a.serializeAsBytes()->toString());
}

// How a default-constructed action set serialises, used as the "no actions" value when checking
// that actions were cleared.
const std::string kNotSet = actionsHex(PresetActions());
// A 40-byte record, a length update_actions takes. The 39-byte record below is left out.
const std::string kSomeActions(40, '\x21');

class OptionEditTest : public SettingsTest {
protected:
    // Gets the shared harness before the test body, so the simulated gimbal and camera already run
    // when the option first reads them.
    void SetUp() override { GimbalHarness::get(); }
    // Resumes the harness in case the test paused it, stops the gimbal and returns the simulation
    // to default angles, so every test starts from a gimbal at rest.
    void TearDown() override {
        h().resume();
        h().gimbal()->stop();
        h().sim().setAngles({});
    }
    GimbalHarness& h() const { return GimbalHarness::get(); }

    // Places the simulated gimbal and waits until the service shows it.
    void placeGimbal(float roll, float pitch, float yaw) {
        // Sets the simulated angles, then polls until the service reports exactly those angles, so
        // a load or trigger that follows reads the new position and not an older push.
        h().sim().setAngles({roll, pitch, yaw});
        ASSERT_TRUE(eventually([&] {
            const GimbalStatus s = h().gimbal()->get_status();
            return s.roll_motor_d == roll && s.pitch_motor_d == pitch && s.yaw_motor_d == yaw;
        }));
    }
};

}  // namespace

TEST_F(OptionEditTest, AddKeepsNameAndPlaceOfAnExistingId) {
    AiGimbalOption option(makeStore());
    option.load();
    ASSERT_TRUE(option.add_preset(viewAt(1, 10, 5, "one")));
    ASSERT_TRUE(option.add_preset(viewAt(2, 20, 5, "two")));
    // Gives view 1 actions before it is added again, so the check below can show that the repeated
    // add cleared them.
    ASSERT_TRUE(option.update_actions(1, BufferRaw::make(kSomeActions)));
    // Adding an existing id updates it in place: it keeps the name "one" and the first position,
    // takes pan 30, and leaves the actions unset.
    ASSERT_TRUE(option.add_preset(viewAt(1, 30, 6, "renamed?")));
    EXPECT_EQ(ids(option), (std::vector<int>{1, 2}));
    PresetData one;
    ASSERT_TRUE(option.get_preset(1, one));
    EXPECT_EQ(one.name, "one");
    EXPECT_EQ(one.pan, 30.0f);
    PresetActions actions;
    ASSERT_TRUE(option.get_preset_actions(1, actions));
    EXPECT_EQ(actionsHex(actions), kNotSet);
    // And it reached the file, name and all.
    const auto file = readSettingsFile(path());
    const auto& stored = file.landscape_settings().gimbal_options();
    ASSERT_EQ(stored.preset_views_size(), 2);
    EXPECT_EQ(stored.preset_views(0).name(), "one");
    EXPECT_EQ(stored.preset_views(0).pan(), 30.0f);
}

TEST_F(OptionEditTest, UpdateWithAndWithoutKeepingActions) {
    AiGimbalOption option(makeStore());
    option.load();
    option.add_preset(viewAt(1, 10, 5, "one"));
    struct Case {
        bool keep;
        std::string actionsAfter;
    };
    // The same update_preset call, once keeping the actions and once clearing them.
    const Case cases[] = {{true, hexOf(kSomeActions)}, {false, kNotSet}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        // Actions are set anew in each case, so the case that clears them starts with actions in
        // place.
        ASSERT_TRUE(option.update_actions(1, BufferRaw::make(kSomeActions)));
        ASSERT_TRUE(option.update_preset(viewAt(1, -40, 12, "ignored"), c.keep));
        PresetData one;
        ASSERT_TRUE(option.get_preset(1, one));
        EXPECT_EQ(one.pan, -40.0f);
        EXPECT_EQ(one.name, "one") << "a name changes only by rename";
        PresetActions actions;
        ASSERT_TRUE(option.get_preset_actions(1, actions));
        EXPECT_EQ(actionsHex(actions), c.actionsAfter);
    }
    // Id 9 was never added, so the update fails.
    EXPECT_FALSE(option.update_preset(viewAt(9, 0, 0, ""), true));
    // A short action record leaves the actions as they were.
    ASSERT_TRUE(option.update_actions(1, BufferRaw::make(kSomeActions)));
    // A record shorter than 40 bytes still returns true, but the stored actions stay as they were.
    EXPECT_TRUE(option.update_actions(1, BufferRaw::make(std::string(39, '\x01'))));
    PresetActions actions;
    ASSERT_TRUE(option.get_preset_actions(1, actions));
    EXPECT_EQ(actionsHex(actions), hexOf(kSomeActions));
}

TEST_F(OptionEditTest, RemoveKeepsOrderAndDuplicatesTakeTheFirst) {
    AiGimbalOption option(makeStore());
    option.load();
    for (int id : {1, 2, 3}) option.add_preset(viewAt(id, 0, 0, "v" + std::to_string(id)));
    // A duplicate id can only come from outside (a binary form or set).
    auto d = option.get();
    // Appends a second view with id 2 straight into the data and stores it with set, the only way
    // a repeated id gets in.
    d.preset_views.emplace_back(viewAt(2, 0, 0, "second two"), false);
    option.set(d, true, false);

    // The rename reaches only the first view with id 2, at index 1; the copy at index 3 keeps its
    // name.
    EXPECT_TRUE(option.rename_preset(2, "first two"));
    EXPECT_EQ(option.get().preset_views[1].get().name, "first two");
    EXPECT_EQ(option.get().preset_views[3].get().name, "second two");

    // Removing id 2 drops the first copy and keeps the order of the rest, which gives 1, 3, 2. A
    // second remove then drops the other copy.
    EXPECT_TRUE(option.remove_preset(2));
    EXPECT_EQ(ids(option), (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(option.get().preset_views[2].get().name, "second two");
    EXPECT_TRUE(option.remove_preset(2));
    EXPECT_EQ(ids(option), (std::vector<int>{1, 3}));

    // Every call below misses: an id that is gone, or a name that is not valid UTF-8. The file
    // must stay field for field the same.
    const auto fileBefore = readSettingsFile(path());
    EXPECT_FALSE(option.remove_preset(2));
    EXPECT_FALSE(option.rename_preset(2, "x"));
    EXPECT_FALSE(option.rename_preset(1, std::string("\xc3\x28", 2))) << "not UTF-8";
    PresetData none;
    EXPECT_FALSE(option.get_preset(2, none));
    EXPECT_TRUE(sameSettings(readSettingsFile(path()), fileBefore)) << "nothing found, nothing written";
}

TEST_F(OptionEditTest, InitViewEditsAndReset) {
    const auto store = makeStore();
    // Switches the store to portrait before load, so the init view is read from and written to the
    // portrait settings.
    store->set_landscale_or_portrait(false, false);
    AiGimbalOption option(store);
    option.load();
    option.update_init(viewAt(8, 15, -5, "home"), false);
    option.update_init_actions(BufferRaw::make(kSomeActions));
    // The second update_init keeps the actions set in between, and unlike update_preset it takes
    // the new id and name.
    option.update_init(viewAt(9, 16, -5, "home 2"), true);
    EXPECT_EQ(option.get_init().id, 9);
    EXPECT_EQ(option.get_init().name, "home 2");
    EXPECT_EQ(actionsHex(option.get_init_actions()), hexOf(kSomeActions));
    option.rename_init("start");
    EXPECT_EQ(option.get_init().name, "start");
    // Reset gives id 0, an empty name, pan 0, ratio 1 and no actions, and writes them to the
    // portrait section.
    option.reset_init();
    const PresetData init = option.get_init();
    EXPECT_EQ(init.id, 0);
    EXPECT_EQ(init.name, "");
    EXPECT_EQ(init.pan, 0.0f);
    EXPECT_EQ(init.ratio, 1.0f);
    EXPECT_EQ(actionsHex(option.get_init_actions()), kNotSet);
    EXPECT_EQ(readSettingsFile(path()).portrait_settings().gimbal_options().init_view().id(), 0);
}

// The limit resets store the landscape factory values in either orientation.
TEST_F(OptionEditTest, HandTrackingResetsInPortrait) {
    const auto store = makeStore();
    store->set_landscale_or_portrait(false, false);
    AiHandTrackingOption option(store);
    option.load();
    // The loaded portrait default pitch maximum is 45, while the resets below store the landscape
    // value of 30.
    EXPECT_EQ(option.get().pitch_limit_max, 45.0f);
    auto d = option.get();
    // Moves every limit to 1 and changes the view and the speed, so each reset has something to
    // change and the speed shows what no reset touches.
    d.pan_limit_min = d.pan_limit_max = d.pitch_limit_min = d.pitch_limit_max = 1;
    d.view = Preset(viewAt(4, 10, 10, "mine"), false);
    d.tracking_speed = 9;
    option.set(d, true, false);
    option.reset_pan_min();
    option.reset_pan_max();
    option.reset_pitch_min();
    option.reset_pitch_max();
    option.reset_view();
    const auto after = option.get();
    EXPECT_EQ(after.pan_limit_min, -45.0f);
    EXPECT_EQ(after.pan_limit_max, 45.0f);
    EXPECT_EQ(after.pitch_limit_min, -30.0f);
    EXPECT_EQ(after.pitch_limit_max, 30.0f);
    EXPECT_EQ(after.tracking_speed, 9) << "other fields keep their values";
    // The reset view has id -1, both in memory and in the portrait section of the file.
    EXPECT_EQ(after.view.get().id, -1);
    const auto file = readSettingsFile(path());
    const auto& stored = file.portrait_settings().hand_tracking_options();
    EXPECT_EQ(stored.pitch_limit_max().value(), 30.0f);
    EXPECT_EQ(stored.view().id(), -1);
}

TEST_F(OptionEditTest, LoadLogsWhatIsMissingAndWritesItBack) {
    USettings::AiAllSettings all = settingsWith(true, true, true, true);
    auto* s = all.mutable_landscape_settings();
    s->mutable_hand_tracking_options()->mutable_tracking_speed()->set_value(8);
    auto* pose = s->mutable_handpose_options();
    pose->mutable_enable()->set_value(false);
    // Four entries where the landscape default has five, so load replaces the map with the default
    // one.
    for (int type = 1; type <= 4; ++type) (*pose->mutable_action_map())[type] = 0;  // one short
    auto* framing = s->mutable_auto_framing_options();
    framing->mutable_work_mode()->set_value(3);
    auto* gimbal = s->mutable_gimbal_options();
    gimbal->mutable_pan_limit_min()->set_value(-100);
    // A stored view out of range is repaired when loaded.
    Preset(viewAt(5, 500, 5, "far"), false).sync_to_pb(*gimbal->add_preset_views());
    writeFile(all);
    const auto store = makeStore();
    // The gimbal must stand at yaw 33 before load, since the repaired view takes its pan from
    // there.
    placeGimbal(0, 0, 33);

    struct Case {
        std::shared_ptr<OptionBase> option;
        std::vector<std::string> lines;
    };
    // All five options share one store, so each option's write-back lands in the same file checked
    // below.
    const Case cases[] = {
        {std::make_shared<AiHandTrackingOption>(store),
         {"fetch hand tracking option for landscape",
          "settings.hand_tracking_options().has_pan_limit_min() failed.(landscape=1)",
          "settings.hand_tracking_options().has_view() failed.(landscape=1)"}},
        {std::make_shared<AiHandposeOption>(store),
         {"fetch handpose option for landscape", "settings.handpose_options().enable_dynamic_zoom() failed.",
          "settings.handpose_options().action_map_size() > 0 failed."}},
        {std::make_shared<AiAutoFramingOption>(store),
         {"fetch auto-framing option for landscape", "settings.auto_framing_options().has_y_ref() failed."}},
        {std::make_shared<AiGimbalOption>(store),
         {"fetch gimbal option for landscape", "settings.gimbal_options().has_pan_limit_max() failed.",
          "Load gimbal option: init_view", "settings.gimbal_options().has_init_view() failed.",
          "Load gimbal option: init_view successfully."}},
        {std::make_shared<AiDesktopViewOption>(store),
         {"fetch desktop option for landscape", "settings.has_desktop_view_options() failed."}},
    };
    // Each option gets its own capture, and only the order of its listed lines is checked; other
    // lines may stand between them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option->name());
        LogCapture log;
        c.option->load();
        expectLinesInOrder(log, c.lines);
    }
    // Values the file already held (speed 8, work mode 3, pan minimum -100) survive. The missing
    // ones now hold their defaults, and the map holds its five default entries.
    const auto file = readSettingsFile(path());
    const auto& stored = file.landscape_settings();
    EXPECT_EQ(stored.hand_tracking_options().tracking_speed().value(), 8);
    EXPECT_EQ(stored.hand_tracking_options().pan_limit_min().value(), -45.0f);
    EXPECT_FALSE(stored.handpose_options().enable().value());
    EXPECT_EQ(stored.handpose_options().action_map().at(1), 3) << "the landscape default map replaced it";
    EXPECT_EQ(stored.handpose_options().action_map_size(), 5);
    EXPECT_EQ(stored.auto_framing_options().work_mode().value(), 3);
    EXPECT_EQ(stored.auto_framing_options().y_ref().value(), 0.33f);
    EXPECT_EQ(stored.gimbal_options().pan_limit_min().value(), -100.0f);
    EXPECT_EQ(stored.gimbal_options().pan_limit_max().value(), 180.0f);
    ASSERT_EQ(stored.gimbal_options().preset_views_size(), 1);
    EXPECT_EQ(stored.gimbal_options().preset_views(0).pan(), 33.0f) << "repaired from the gimbal";
    EXPECT_TRUE(stored.desktop_view_options().drc_enable().value());
    EXPECT_EQ(stored.desktop_view_options().view().pitch(), 30.0f);
}

TEST_F(OptionEditTest, JsonForms) {
    const auto store = makeStore();
    AiHandposeOption pose(store);
    pose.load();
    const auto j = pose.to_json();
    EXPECT_EQ(j["action_map"]["HANDPOSE_TYPE_OK"], "HANDPOSE_ACTION_RECORD");
    EXPECT_EQ(j["action_map"]["HANDPOSE_TYPE_PALM"], "HANDPOSE_ACTION_TARGET_SEL");
    // Unknown pose and action numbers become "Unknown … Type(n)" text, negative numbers included.
    EXPECT_EQ(pose.hp_action_map_to_json({{7, 9}, {-1, -2}}),
              (nlohmann::json{{"Unknown Handpose Type(7)", "Unknown Action Type(9)"},
                              {"Unknown Handpose Type(-1)", "Unknown Action Type(-2)"}}));
    // The two lookups go in opposite directions: type 1 has action 3, and action 3 has type 1.
    // Type 6 has no action and gives 0.
    EXPECT_EQ(pose.get_type_of_action(1), 3);
    EXPECT_EQ(pose.get_type_of_action(3), 1);
    EXPECT_EQ(pose.get_action_of_type(6), 0);
    // With the portrait default map, action 3 is no longer bound, so its lookup gives 0.
    pose.set(pose.default_val(false), false, false);
    EXPECT_EQ(pose.get_type_of_action(3), 0);

    AiAutoFramingOption framing(store);
    framing.load();
    EXPECT_TRUE(framing.to_json()["work_mode"].is_number_integer());
    EXPECT_EQ(framing.to_json()["height_padding"], true);

    AiGimbalOption gimbal(store);
    gimbal.load();
    gimbal.add_preset(viewAt(1, 0, 0, "a"));
    const auto g = gimbal.to_json();
    EXPECT_EQ(g["pan_limit_min"], -180.0);
    // This flag appears as the string "false", not as a JSON boolean.
    EXPECT_EQ(g["init_view"]["gimbal_degree_as_euler"], "false");
    ASSERT_EQ(g["preset_views"].size(), 1u);
    EXPECT_EQ(g["preset_views"][0]["name"], "a");

    AiHandTrackingOption hand(store);
    hand.load();
    // The loaded hand-tracking view has id -1 and the speed is 5.
    EXPECT_EQ(hand.to_json()["view"]["id"], -1);
    EXPECT_EQ(hand.to_json()["tracking_speed"], 5);
    AiDesktopViewOption desktop(store);
    desktop.load();
    EXPECT_EQ(desktop.to_json()["view"]["pitch"], 30.0);
}

// In the background: trigger returns at once and the gimbal goes to the
// first view with the id; on_done runs on the worker pool once there.
TEST_F(OptionEditTest, TriggerMovesTheGimbalInTheBackground) {
    placeGimbal(0, 0, 0);
    AiGimbalOption option(makeStore());
    option.load();
    option.add_preset(viewAt(4, 25, 10, "first"));
    auto d = option.get();
    // A second view with id 4 at the mirrored angles. The gimbal ending near yaw 25 shows that
    // trigger used the first one.
    d.preset_views.emplace_back(viewAt(4, -25, -10, "second"), false);
    option.set(d, false, false);

    // ManualTime stops the clock, so the move only advances when the loop below advances it.
    timesource::ManualTime time;
    h().settle();
    PresetAllowedError tol;
    tol.pan = tol.pitch = tol.roll = 0.5f;
    std::atomic<int> done{-1};
    std::atomic<bool> started{false};
    // Id 99 names no view, so trigger returns false and never calls on_start.
    EXPECT_FALSE(option.trigger(
        99, [&] { started = true; }, nullptr, {true, false, false, false, 30}, tol, 5000, true));
    EXPECT_FALSE(started.load()) << "no view, no move";
    ASSERT_TRUE(option.trigger(
        4, [&] { started = true; }, [&](bool reached) { done = reached ? 1 : 0; },
        {true, false, false, false, 30}, tol, 5000, true));
    EXPECT_TRUE(started.load());
    EXPECT_EQ(done.load(), -1) << "the clock stands still";
    // sqrt(25^2 + 10^2) / 30 is under a second of move; 3 s leaves room for
    // the acceleration and the 200 ms polls, inside the 5 s time-out.
    for (int ms = 0; ms < 3000 && done.load() == -1; ms += 100) h().advanceAndSync(time, 100);
    // on_done runs on the worker pool, so the main thread waits for its result instead of reading
    // it right after the loop.
    ASSERT_TRUE(eventually([&] { return done.load() != -1; }));
    EXPECT_EQ(done.load(), 1);
    const GimbalStatus s = h().gimbal()->get_status();
    // The allowed error is 0.5 degree, plus one hundredth for the gimbal's quantised pushes.
    EXPECT_NEAR(s.yaw_motor_d, 25, 0.5f + kQuantisation);
    EXPECT_NEAR(s.pitch_motor_d, 10, 0.5f + kQuantisation);
    // No message from the simulation failed to decode during the move.
    EXPECT_EQ(h().router().decodeFailures(), 0);
}

// Blocking: trigger_view returns only after on_done has run on the calling thread.
TEST_F(OptionEditTest, TriggerViewBlocksUntilArrival) {
    placeGimbal(0, 0, 0);
    AiHandTrackingOption option(makeStore());
    option.load();
    auto d = option.get();
    // Hand tracking has a single view and no ids, so it is stored with id -1 and triggered through
    // trigger_view.
    d.view = Preset(viewAt(-1, -20, 8, ""), false);
    option.set(d, false, false);

    timesource::ManualTime time;
    h().settle();
    PresetAllowedError tol;
    tol.pan = tol.pitch = tol.roll = 0.5f;
    std::atomic<int> done{-1};
    std::atomic<bool> returned{false};
    std::thread::id doneOn;
    // The blocking call runs on its own thread, because the main thread has to keep advancing the
    // stopped clock or the move never ends.
    std::thread caller([&] {
        option.trigger_view(
            nullptr,
            [&](bool reached) {
                doneOn = std::this_thread::get_id();
                done = reached ? 1 : 0;
            },
            {true, false, false, false, 30}, tol, 5000, false);
        // Checked on the caller thread: on_done has already set `done` by the time trigger_view
        // returns.
        EXPECT_NE(done.load(), -1) << "returned before on_done";
        returned = true;
    });
    for (int ms = 0; ms < 3000 && !returned.load(); ms += 100) h().advanceAndSync(time, 100);
    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    // The id is taken before join, because a joined std::thread reports a default id.
    const auto callerId = caller.get_id();
    caller.join();
    EXPECT_EQ(done.load(), 1);
    // on_done ran on the thread that called trigger_view, not on a worker.
    EXPECT_EQ(doneOn, callerId);
    EXPECT_NEAR(h().gimbal()->get_status().yaw_motor_d, -20, 0.5f + kQuantisation);
}

// The init view with the zoom: the camera reaches the view's ratio; the
// gimbal already stands there. Real time: the camera's zoom status is
// polled on its own clock; the wait ends as soon as the zoom is there.
TEST_F(OptionEditTest, TriggerInitMovesTheZoom) {
    placeGimbal(0, 0, 0);
    AiGimbalOption option(makeStore());
    option.load();
    PresetData init = viewAt(0, 0, 0, "");
    // The init view asks for zoom ratio 2, so the trigger has to move the camera while the gimbal
    // already stands at the view.
    init.ratio = 2;
    init.alpha = 0.5f;
    option.update_init(init, false);
    ASSERT_EQ(option.get_init().ratio, 2.0f);
    PresetAllowedError tol;
    tol.pan = tol.pitch = tol.roll = 1;
    tol.ratio = 0.05f;
    // A plain int is enough here: the last argument asks for a blocking call, so on_done runs
    // before trigger_init returns, on this thread.
    int done = -1;
    option.trigger_init(
        nullptr, [&](bool reached) { done = reached ? 1 : 0; }, {true, true, false, false, 50}, tol, 10000,
        false);
    EXPECT_EQ(done, 1);
    EXPECT_NEAR(h().camera()->get_zoomStatus().ratio, 2.0f, 0.05f);
    // Returns the zoom to ratio 1 and waits for it, so later tests start unzoomed.
    h().camera()->setZoomRatio(120, 1.0f, true);
    ASSERT_TRUE(eventually([&] { return h().camera()->get_zoomStatus().ratio == 1.0f; }));
}
