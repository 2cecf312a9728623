// The controller option: loading with the texts of each missing part, the
// untracked views edited by id, the region-limit resets per orientation, the
// mode names and the automatic-zoom reference scales.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RestingDevices.h"
#include "Settings/ControllerOption.h"
#include "Settings/SettingsFiles.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/ParamStore.h"
#include "support/TempDir.h"

namespace {

// Reference scales of the parameter stores this binary loads, one value per
// mode and orientation, so that a wrong table or mode shows.
const char* const kScaleKeys[] = {"AutoZooming_Scale_LS",  "AutoZooming_Scale_MLS", "AutoZooming_Scale_MS",
                                  "AutoZooming_Scale_MCU", "AutoZooming_Scale_CU",  "AutoZooming_Scale_BCU"};
// Landscape reference scale for each mode, as 1.0 + 0.25 × mode: mode 0 gives 1.0, mode 2 gives
// 1.5 and mode 5 gives 2.25. The tests compute their expectations with the same function, so the
// table and the checks cannot drift apart.
float landscapeScale(int mode) {
    return 1.0f + 0.25f * static_cast<float>(mode);
}
// Portrait reference scale, as 3.0 + 0.5 × mode, which runs from 3.0 to 5.5. It never meets the
// landscape range of 1.0 to 2.25, so a scale read from the wrong orientation's store fails every
// check.
float portraitScale(int mode) {
    return 3.0f + 0.5f * static_cast<float>(mode);
}

// Loads both parameter stores before any test reads them (they are read once).
class ScaleStoresEnvironment : public ::testing::Environment {
public:
    // Runs once, before the first test of the binary, because gtest calls a global environment's
    // SetUp ahead of all suites.
    void SetUp() override {
        // Builds the two JSON objects by hand. Each holds the six mode keys in kScaleKeys order,
        // so key i carries the scale of mode i.
        std::string landscape = "{", portrait = "{";
        for (int mode = 0; mode < 6; ++mode) {
            // Puts no comma before the first key, so the text stays valid JSON.
            const std::string sep = mode == 0 ? "" : ", ";
            // std::to_string writes six decimals, so mode 1 becomes "AutoZooming_Scale_MLS":
            // 1.250000.
            landscape += sep + "\"" + kScaleKeys[mode] + "\": " + std::to_string(landscapeScale(mode));
            portrait += sep + "\"" + kScaleKeys[mode] + "\": " + std::to_string(portraitScale(mode));
        }
        // The animal and got defaults go after the six mode keys. Each orientation gets its own
        // values (7.5 and 8.5 here, 9.5 and 10.5 for portrait), so a swapped store shows up in the
        // tests.
        landscape += ", \"AutoZoomingAnimal_Scale_Default\": 7.5, \"AutoZoomingGOT_Scale_Default\": 8.5}";
        portrait += ", \"AutoZoomingAnimal_Scale_Default\": 9.5, \"AutoZoomingGOT_Scale_Default\": 10.5}";
        // The path that dir_.write returns is handed straight to the store. The two calls differ
        // only in the file and the last flag: true for the landscape file and false for the
        // portrait one.
        singleton_ParamStore(dir_.write("params_landscape.json", landscape), false, 0, true);
        singleton_ParamStore(dir_.write("params_portrait.json", portrait), false, 0, false);
        // Defaults and repairs read the camera's position through the presets.
        install_resting_devices();
    }

private:
    // The environment owns the directory, and gtest keeps the environment for the whole run, so
    // both parameter files stay on disk while any test reads them.
    TempDir dir_;
};
// Registers during static initialisation, before main runs. The pointer is kept only so that this
// call has somewhere to happen at namespace scope.
const auto* const g_scales = ::testing::AddGlobalTestEnvironment(new ScaleStoresEnvironment);

// Sets the frame reader's orientation for one test and restores it.
class ViewMode {
public:
    // Records the frame reader's orientation before switching it, so the destructor can put back
    // whatever was there, not a fixed value.
    explicit ViewMode(bool landscape) : before_(singleton_FrameReader()->is_landscape()) {
        singleton_FrameReader()->set_view_mode(landscape);
    }
    // Restores the orientation on scope exit. It also runs when an ASSERT returns early from the
    // test body, so one case cannot leave the next in the wrong orientation.
    ~ViewMode() { singleton_FrameReader()->set_view_mode(before_); }

private:
    const bool before_;
};

// A view at the given pan and pitch with ratio 1, centre (0.5, 0.5) and alpha 1. Fields not set
// here keep PresetData's defaults.
PresetData viewAt(int id, float pan, float pitch, const std::string& name) {
    PresetData d;
    d.id = id;
    d.pan = pan;
    d.pitch = pitch;
    d.ratio = 1;
    d.cx = 0.5f;
    d.cy = 0.5f;
    d.alpha = 1;
    d.name = name;
    return d;
}

// Returns the ids in stored order, so the checks cover order and repeated ids and not just
// membership.
std::vector<int> idsOf(const std::vector<PresetData>& views) {
    std::vector<int> out;
    for (const auto& v : views) out.push_back(v.id);
    return out;
}

// Each test builds its AiControllerOption over the fixture's store path, so whatever one option
// writes, the next option or readSettingsFile sees on disk.
class ControllerOptionTest : public SettingsTest {
protected:
    // A file whose landscape settings hold the complete factory controller
    // option, after `change` has removed or altered a part of it.
    void writeLandscape(const std::function<void(USettings::AiControllerOptions&)>& change) {
        USettings::AiAllSettings all;
        all.mutable_landscape()->set_value(true);
        all.mutable_landscape_boot()->set_value(true);
        // This option is built only to produce the factory values; its store is never loaded. The
        // flag true asks for the landscape defaults, the same flag that gives the portrait ones
        // when false further down.
        AiControllerOption factory(makeStore());
        factory.set_pb_def_val(*all.mutable_landscape_settings(), true);
        // `change` runs after the defaults are filled in, so the written file lacks exactly the
        // part that `change` removed or altered.
        change(*all.mutable_landscape_settings()->mutable_controller_options());
        writeFile(all);
    }
    // Reads the bytes back from disk, not from the option, so a match proves that the option wrote
    // the file.
    USettings::AiControllerOptions storedLandscape() const {
        return readSettingsFile(path()).landscape_settings().controller_options();
    }
};

}  // namespace

TEST_F(ControllerOptionTest, EachMissingPartIsLoggedDefaultedAndWrittenBack) {
    using Pb = USettings::AiControllerOptions;
    struct Case {
        const char* text;
        std::function<void(Pb&)> remove;
    };
    // The first six cases clear a whole part of the option. The last three clear only the limit
    // inside one item, and those texts end in "use default.".
    const Case kCases[] = {
        {"settings.controller_options().has_control_mode() failed.", [](Pb& pb) { pb.clear_control_mode(); }},
        {"settings.controller_options().has_speed_mode() failed.", [](Pb& pb) { pb.clear_speed_mode(); }},
        {"settings.controller_options().has_auto_shot() failed.", [](Pb& pb) { pb.clear_auto_shot(); }},
        {"settings.controller_options().has_human_controller() failed.",
         [](Pb& pb) { pb.clear_human_controller(); }},
        {"settings.controller_options().has_animal_controller() failed.",
         [](Pb& pb) { pb.clear_animal_controller(); }},
        {"settings.controller_options().has_got_controller() failed.",
         [](Pb& pb) { pb.clear_got_controller(); }},
        {"settings.controller_options().human_controller().has_limit() failed. use default.",
         [](Pb& pb) { pb.mutable_human_controller()->clear_limit(); }},
        {"settings.controller_options().animal_controller().has_limit() failed. use default.",
         [](Pb& pb) { pb.mutable_animal_controller()->clear_limit(); }},
        {"settings.controller_options().got_controller().has_limit() failed. use default.",
         [](Pb& pb) { pb.mutable_got_controller()->clear_limit(); }},
    };
    // Every case rewrites the file and loads a fresh option, so a value repaired in one case
    // cannot hide a missing part in the next.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        writeLandscape(c.remove);
        // The capture only records lines logged after it exists, so it is started before load
        // runs.
        LogCapture log;
        AiControllerOption option(makeStore());
        option.load();
        // The file's landscape flag is true, so load reads the landscape settings and logs that
        // orientation.
        EXPECT_TRUE(log.contains("fetch controller option for landscape", google::GLOG_WARNING));
        EXPECT_TRUE(log.contains(c.text, google::GLOG_WARNING));
        // Exactly one part was missing.
        EXPECT_EQ(log.find("failed.").size(), 1u);
        USettings::AiSettings expected;
        // The full landscape factory option. The stored option equals it field by field, so the
        // missing part was filled with its default and written back, while the rest matched
        // already.
        option.set_pb_def_val(expected, true);
        EXPECT_TRUE(sameSettings(storedLandscape(), expected.controller_options()));
    }
}

// The file holds only the orientation flags, both false, so load takes the portrait branch and
// finds no controller option at all.
TEST_F(ControllerOptionTest, AMissingOptionTakesTheOrientationsDefaultsAndStoresThem) {
    USettings::AiAllSettings all;
    all.mutable_landscape()->set_value(false);
    all.mutable_landscape_boot()->set_value(false);
    writeFile(all);
    LogCapture log;
    AiControllerOption option(makeStore());
    option.load();
    EXPECT_TRUE(log.contains("fetch controller option for portrait", google::GLOG_WARNING));
    EXPECT_TRUE(log.contains("settings.has_controller_options() failed.", google::GLOG_WARNING));
    const auto d = option.get();
    // Portrait factory values: human pan minimum -60, where the landscape default is -100, and
    // speed mode 5, which is the AUTO name below.
    EXPECT_FLOAT_EQ(d.human_controller.pan_limit_min, -60.0f);
    EXPECT_FLOAT_EQ(d.animal_controller.pan_limit_max, 30.0f);
    EXPECT_FLOAT_EQ(d.got_controller.pitch_limit_min, -45.0f);
    EXPECT_EQ(d.speed_mode, 5);
    EXPECT_EQ(d.human_controller.auto_zoom_speed, 10);
    USettings::AiSettings expected;
    // The expected value uses the portrait defaults (flag false), and it is compared with the
    // portrait section of the file that load wrote.
    option.set_pb_def_val(expected, false);
    EXPECT_TRUE(sameSettings(readSettingsFile(path()).portrait_settings().controller_options(),
                             expected.controller_options()));
}

// Stores enable false together with speed mode 2. The speed mode is read back and the enable is
// not, so the two outcomes together show that the file was read and the enable was skipped.
TEST_F(ControllerOptionTest, StoredEnableIsNotReadBack) {
    writeLandscape([](USettings::AiControllerOptions& pb) {
        pb.mutable_enable()->set_value(false);
        pb.mutable_speed_mode()->set_value(2);
    });
    AiControllerOption option(makeStore());
    option.load();
    EXPECT_EQ(option.to_json()["enable"], true);
    // Speed mode 2 maps to NORMAL; the stored value came through, unlike the enable.
    EXPECT_EQ(option.to_json()["speed_mode"], "CONTROLLER_SPEED_MODE_NORMAL");
    // After a sync the file holds enable true again, replacing the stored false.
    option.sync();
    EXPECT_TRUE(storedLandscape().enable().value());
}

TEST_F(ControllerOptionTest, StoredItemWithoutLimitKeepsItsOtherValuesAndViews) {
    writeLandscape([](USettings::AiControllerOptions& pb) {
        auto* human = pb.mutable_human_controller();
        human->clear_limit();
        human->set_auto_zoom_speed(3);
        human->set_offset_x(0.25f);
        // Writes one untracked view with id 4 into the human item's proto list.
        Preset(viewAt(4, 10, 5, "dmlldw=="), false).sync_to_pb(*human->add_untracked_views());
    });
    AiControllerOption option(makeStore());
    option.load();
    const auto human = option.get().human_controller;
    EXPECT_EQ(human.auto_zoom_speed, 3);
    EXPECT_FLOAT_EQ(human.offset_x, 0.25f);
    // A missing limit alone falls back to the landscape human pan minimum of -100. The item's
    // other values and its view stay as stored.
    EXPECT_FLOAT_EQ(human.pan_limit_min, -100.0f);
    // Item 0 is the human item, the one whose proto got the view.
    EXPECT_EQ(idsOf(option.get_all_presets_of_untracked_views(0)), std::vector<int>{4});
}

TEST_F(ControllerOptionTest, UntrackedViewsAreEditedByIdPerItem) {
    AiControllerOption option(makeStore());
    option.load();
    option.add_untracked_preset(viewAt(1, 10, 5, "Zmlyc3Q="), 1);
    option.add_untracked_preset(viewAt(2, 20, 5, "c2Vjb25k"), 1);
    // Reuses id 1, so it edits the first view instead of adding a third; the id list below stays
    // {1, 2}.
    option.add_untracked_preset(viewAt(1, 30, 6, "b3RoZXI="), 1);
    // Item 1 is the animal item; nothing landed in the others.
    EXPECT_EQ(idsOf(option.get_all_presets_of_untracked_views(1)), (std::vector<int>{1, 2}));
    EXPECT_TRUE(option.get_all_presets_of_untracked_views(0).empty());
    EXPECT_TRUE(option.get_all_presets_of_untracked_views(2).empty());

    // The second add of id 1 took its numbers and kept the first name.
    PresetData first;
    ASSERT_TRUE(option.get_untracked_preset(1, first, 1));
    EXPECT_FLOAT_EQ(first.pan, 30.0f);
    EXPECT_EQ(first.name, "Zmlyc3Q=");

    // Any item number past 1 is the got item.
    option.add_untracked_preset(viewAt(9, 0, 0, "Z290"), 7);
    EXPECT_EQ(idsOf(option.get_all_presets_of_untracked_views(2)), std::vector<int>{9});

    struct Case {
        const char* what;
        std::function<bool()> op;
        bool found;
    };
    // Each case names an id or item with no such view. The op must report false and write nothing.
    const Case kCases[] = {
        {"rename unknown", [&] { return option.rename_untracked_preset(5, "eA==", 1); }, false},
        {"update unknown", [&] { return option.update_untracked_preset(viewAt(5, 1, 1, ""), 1); }, false},
        {"remove unknown", [&] { return option.remove_untracked_preset(5, 1); }, false},
        {"remove from other item", [&] { return option.remove_untracked_preset(2, 0); }, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Snapshots the file, then deletes it. Any write by the op would recreate the file, and
        // the access check below would see it.
        const std::string before = readSettingsFile(path()).SerializeAsString();
        ASSERT_EQ(std::remove(path().c_str()), 0);
        EXPECT_EQ(c.op(), c.found);
        // Nothing changed, nothing written.
        EXPECT_NE(::access(path().c_str(), F_OK), 0);
        // Puts the snapshot back so the next case and the later checks start from the same file.
        writeFile([&] {
            USettings::AiAllSettings all;
            all.ParseFromString(before);
            return all;
        }());
    }

    ASSERT_TRUE(option.rename_untracked_preset(2, "cmVuYW1lZA==", 1));
    std::string name;
    ASSERT_TRUE(option.get_name_of_untracked_view(2, name, 1));
    EXPECT_EQ(name, "cmVuYW1lZA==");
    // The update takes the new pan (40) and drops the passed name, so the view keeps its renamed
    // name.
    ASSERT_TRUE(option.update_untracked_preset(viewAt(2, 40, 7, "aWdub3JlZA=="), 1));
    PresetData second;
    ASSERT_TRUE(option.get_untracked_preset(2, second, 1));
    EXPECT_FLOAT_EQ(second.pan, 40.0f);
    EXPECT_EQ(second.name, "cmVuYW1lZA==");
    ASSERT_TRUE(option.remove_untracked_preset(1, 1));
    EXPECT_EQ(idsOf(option.get_all_presets_of_untracked_views(1)), std::vector<int>{2});

    // Every change is in the file.
    const auto stored = storedLandscape();
    // On disk the animal item holds only view 2 under its new name, and the got item still holds
    // view 9, so each edit was written.
    ASSERT_EQ(stored.animal_controller().untracked_views_size(), 1);
    EXPECT_EQ(stored.animal_controller().untracked_views(0).name(), "cmVuYW1lZA==");
    EXPECT_EQ(stored.got_controller().untracked_views_size(), 1);
}

TEST_F(ControllerOptionTest, TriggerOfAnUnknownViewMovesNothing) {
    AiControllerOption option(makeStore());
    option.load();
    bool started = false;
    // Id 3 names no untracked view, so trigger returns false before calling the start callback.
    EXPECT_FALSE(option.trigger_untracked_view(
        3, [&] { started = true; }, [](bool) {}, PresetControlParam(), PresetAllowedError(), 100, 0, false));
    EXPECT_FALSE(started);
}

TEST_F(ControllerOptionTest, RegionLimitResetsTakeTheHumanDefaultOfTheFramesOrientation) {
    struct Case {
        bool landscape;
        int item;
        float pan_min, pan_max, pitch_min, pitch_max;
    };
    // Every item resets to the human default of the frame's orientation. In portrait the animal
    // item gets pan maximum 60, although its own portrait default is 30, as the test above shows.
    const Case kCases[] = {
        {true, 0, -100, 100, -30, 30}, {true, 1, -100, 100, -30, 30}, {true, 2, -100, 100, -30, 30},
        {false, 0, -60, 60, -45, 45},  {false, 1, -60, 60, -45, 45},  {false, 2, -60, 60, -45, 45},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.landscape ? "landscape" : "portrait") + " item " + std::to_string(c.item));
        // The orientation is set before the option is built and loaded, and it is restored when
        // the case ends.
        const ViewMode view(c.landscape);
        AiControllerOption option(makeStore());
        option.load();
        // Moves the view, auto-selection and pan minimum away from their defaults, so every reset
        // below has something to change.
        option.update_region_limit_preset(viewAt(6, 15, 5, "aW5pdA=="), c.item);
        option.set_region_limit_auto_selection(true, c.item);
        auto d = option.get();
        d.human_controller.pan_limit_min = d.animal_controller.pan_limit_min =
            d.got_controller.pan_limit_min = 1;
        option.set(d, true, false);

        option.reset_region_limit_pan_min(c.item);
        option.reset_region_limit_pan_max(c.item);
        option.reset_region_limit_pitch_min(c.item);
        option.reset_region_limit_pitch_max(c.item);
        option.reset_region_limit_auto_selection(c.item);
        option.reset_region_limit_view(c.item);

        const auto after = option.get();
        // Picks the item the case reset: 0 is human, 1 is animal and 2 is got.
        const auto& item = c.item == 0   ? after.human_controller
                           : c.item == 1 ? after.animal_controller
                                         : after.got_controller;
        EXPECT_FLOAT_EQ(item.pan_limit_min, c.pan_min);
        EXPECT_FLOAT_EQ(item.pan_limit_max, c.pan_max);
        EXPECT_FLOAT_EQ(item.pitch_limit_min, c.pitch_min);
        EXPECT_FLOAT_EQ(item.pitch_limit_max, c.pitch_max);
        EXPECT_FALSE(item.auto_selection);
        // A reset view has id 0 and an empty name.
        EXPECT_EQ(item.init_view.get().id, 0);
        EXPECT_EQ(item.init_view.get().name, "");
    }
}

TEST(ControllerModeNames, KnownAndUnknownValues) {
    struct Case {
        std::string (*fn)(int);
        int value;
        const char* name;
    };
    // In-range values map to their names. Values past the end, and negative ones, become "Unknown
    // … Type(n)" with the number kept.
    const Case kCases[] = {
        {GetControlModeName, 0, "CONTROLLER_CTRL_MODE_NORMAL"},
        {GetControlModeName, 1, "CONTROLLER_CTRL_MODE_REGION"},
        {GetControlModeName, 2, "Unknown Ctrl Mode Type(2)"},
        {GetSpeedModeName, 0, "CONTROLLER_SPEED_MODE_LAZY"},
        {GetSpeedModeName, 1, "CONTROLLER_SPEED_MODE_SLOW"},
        {GetSpeedModeName, 2, "CONTROLLER_SPEED_MODE_NORMAL"},
        {GetSpeedModeName, 3, "CONTROLLER_SPEED_MODE_FAST"},
        {GetSpeedModeName, 4, "CONTROLLER_SPEED_MODE_VERYFAST"},
        {GetSpeedModeName, 5, "CONTROLLER_SPEED_MODE_AUTO"},
        {GetSpeedModeName, 7, "Unknown Speed Mode Type(7)"},
        {GetSpeedModeName, -1, "Unknown Speed Mode Type(-1)"},
        {GetScaleModeName, 0, "AUTO_ZOOM_SCALE_LS"},
        {GetScaleModeName, 1, "AUTO_ZOOM_SCALE_MLS"},
        {GetScaleModeName, 2, "AUTO_ZOOM_SCALE_MS"},
        {GetScaleModeName, 3, "AUTO_ZOOM_SCALE_MCU"},
        {GetScaleModeName, 4, "AUTO_ZOOM_SCALE_CU"},
        {GetScaleModeName, 5, "AUTO_ZOOM_SCALE_BCU"},
        {GetScaleModeName, 6, "Unknown Scale Mode Type(6)"},
        {GetYTrimModeName, 0, "CONTROLLER_Y_TRIM_MODE_NORMAL"},
        {GetYTrimModeName, 1, "CONTROLLER_Y_TRIM_MODE_HEADROOM"},
        {GetYTrimModeName, 2, "CONTROLLER_Y_TRIM_MODE_MOTION"},
        {GetYTrimModeName, 3, "Unknown Y Trim Mode Type(3)"},
        {GetPartModeName, 0, "CONTROLLER_PART_MODE_NORMAL"},
        {GetPartModeName, 1, "CONTROLLER_PART_MODE_HEAD_REMOVAL"},
        {GetPartModeName, 2, "CONTROLLER_PART_MODE_LOWER_BODY"},
        {GetPartModeName, 99, "Unknown Part Mode Type(99)"},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.fn(c.value), c.name) << c.value;
}

TEST_F(ControllerOptionTest, JsonShowsUnknownModesByTheirText) {
    AiControllerOption option(makeStore());
    option.load();
    auto d = option.get();
    // Stores values outside the known modes. The second set flag is false, so no sync to the file
    // is asked for; the JSON comes from the option's in-memory data.
    d.speed_mode = 7;
    d.animal_controller.part_mode = 4;
    option.set(d, false, false);
    const auto json = option.to_json();
    EXPECT_EQ(json["speed_mode"], "Unknown Speed Mode Type(7)");
    EXPECT_EQ(json["animal_controller"]["part_mode"], "Unknown Part Mode Type(4)");
    EXPECT_EQ(json["control_mode"], "CONTROLLER_CTRL_MODE_NORMAL");
    EXPECT_EQ(json["human_controller"]["limit"]["pan_limit_min"], -100.0);
    EXPECT_TRUE(json["got_controller"]["untracked_views"].is_array());
    // Seven top-level keys: enable, the three modes and the three items.
    EXPECT_EQ(json.size(), 7u);
}

TEST_F(ControllerOptionTest, BinaryFormIsRefusedWithoutStopping) {
    AiControllerOption option(makeStore());
    option.load();
    LogCapture log;
    // The binary form is refused instead of failing the test: the size is 0, the buffer is empty,
    // parsing returns 0, and the refusal is logged.
    EXPECT_EQ(option.serialize_size(), 0);
    EXPECT_EQ(option.serialize()->size(), 0);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(option.parse_from_bytes(bytes, sizeof bytes), 0);
    EXPECT_TRUE(log.contains("Don not support serialize."));
}

TEST(ControllerScales, HumanScalePerOrientationAndMode) {
    struct Case {
        bool landscape;
        int mode;
        float expected;
    };
    const Case kCases[] = {
        {true, 0, landscapeScale(0)}, {true, 2, landscapeScale(2)},  {true, 5, landscapeScale(5)},
        {false, 0, portraitScale(0)}, {false, 3, portraitScale(3)},  {false, 5, portraitScale(5)},
        {true, 9, landscapeScale(0)}, {false, -1, portraitScale(0)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.landscape ? " landscape" : " portrait"));
        const ViewMode view(c.landscape);
        LogCapture log;
        EXPECT_FLOAT_EQ(GetScaleFactor4AzHuman(c.mode), c.expected);
        // The known modes are 0 to 5, the six keys of kScaleKeys. Only other modes log the error.
        const bool known = c.mode >= 0 && c.mode <= 5;
        EXPECT_EQ(log.contains("Unknown scale mode: " + std::to_string(c.mode), google::GLOG_ERROR), !known);
    }
}

TEST(ControllerScales, AnimalAndGotScalesPerOrientation) {
    {
        const ViewMode view(true);
        // The animal and got scales ignore the mode: modes 3 and 0 give the store's single default
        // for the orientation.
        EXPECT_FLOAT_EQ(GetScaleFactor4AzAnimal(3), 7.5f);
        EXPECT_FLOAT_EQ(GetScaleFactor4AzGot(0), 8.5f);
    }
    {
        const ViewMode view(false);
        EXPECT_FLOAT_EQ(GetScaleFactor4AzAnimal(0), 9.5f);
        EXPECT_FLOAT_EQ(GetScaleFactor4AzGot(5), 10.5f);
    }
}
