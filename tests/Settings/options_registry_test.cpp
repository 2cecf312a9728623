// The option registry: the options made once in their order with their init
// lines, the JSON and binary exports, and the orientation switch that
// rewrites the settings file and reloads every option.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Settings/AiOptions.h"
#include "Settings/SettingsFiles.h"
#include "kelo_core/LittleEndian.h"

namespace {

// The registry order: the order of loading and of both exports.
const OptionType kRegistryOrder[] = {
    OptionType::Work,       OptionType::Controller,   OptionType::Handpose,     OptionType::Face,
    OptionType::ReID,       OptionType::HandTracking, OptionType::AutoFraming,  OptionType::Gimbal,
    OptionType::WhiteBoard, OptionType::DesktopView,  OptionType::LookdownView,
};
// Must match the length of kRegistryOrder; the tests index both with it.
constexpr size_t kOptionCount = 11;
// Each exported record opens with a one-byte type and a 4-byte little-endian payload length, the
// way the whole-export test reads them.
constexpr size_t kRecordHeader = 5;

using OptionsRegistryTest = SettingsTest;

}  // namespace

TEST_F(OptionsRegistryTest, MakesTheOptionsInTypeOrderAndLoadsThemInRegistryOrder) {
    writeFile(settingsWith(true, true, false, false));
    // The capture is made before the registry, so the construction and loading lines are recorded.
    LogCapture log;
    AiOptions registry(makeStore());
    std::vector<std::string> expected = {"AiOptions init."};
    // Types 0 to 10 are constructed in numeric order, which differs from the registry order used
    // for loading.
    for (int type = 0; type <= 10; ++type) {
        expected.push_back(std::string("init for ") + option_type_name(static_cast<OptionType>(type)) +
                           ", type=" + std::to_string(type));
    }
    expectLinesInOrder(log, expected);
    // Loading follows the construction, in the registry order.
    expectLinesInOrder(log,
                       {"init for gimbal_option", "fetch ai work option for landscape",
                        "fetch controller option for landscape", "fetch handpose option for landscape",
                        "fetch face option for landscape", "fetch reid option for landscape",
                        "fetch hand tracking option for landscape", "fetch auto-framing option for landscape",
                        "fetch gimbal option for landscape", "fetch whiteboard option for landscape",
                        "fetch desktop option for landscape", "fetch lookdown option for landscape"});

    // After construction the registry holds the options in kRegistryOrder, and the named members
    // point at the same objects as their slots.
    ASSERT_EQ(registry.options().size(), kOptionCount);
    for (size_t i = 0; i < kOptionCount; ++i)
        EXPECT_EQ(registry.options()[i]->type(), kRegistryOrder[i]) << i;
    EXPECT_EQ(registry.options()[1], registry.controller_option);
    EXPECT_EQ(registry.options()[7], registry.gimbal_option);
    EXPECT_TRUE(registry.is_landscape());
}

TEST_F(OptionsRegistryTest, JsonHasTheViewTypeAndOneMemberPerOption) {
    struct Case {
        bool landscape;
        const char* view;
    };
    const Case kCases[] = {{true, "Landscape"}, {false, "Portrait"}};
    for (const auto& c : kCases) {
        writeFile(settingsWith(c.landscape, c.landscape, false, false));
        AiOptions registry(makeStore());
        const auto json = registry.to_json();
        // One member per option, plus view_type.
        EXPECT_EQ(json.size(), kOptionCount + 1);
        EXPECT_EQ(json["view_type"], c.view);
        for (const auto& option : registry.options()) {
            ASSERT_TRUE(json.contains(option->name())) << option->name();
            // Each member equals the option's own JSON, with nothing added by the registry.
            EXPECT_EQ(json[option->name()], option->to_json());
        }
    }
}

TEST_F(OptionsRegistryTest, OneOptionsBinaryFormHasNothingInFront) {
    AiOptions registry(makeStore());
    // The form of a single option is exactly that option's serialize output, with no type or
    // length header.
    EXPECT_EQ(registry.serialize(OptionType::WhiteBoard)->toString(),
              registry.whiteboard_option->serialize()->toString());
    EXPECT_EQ(registry.serialize(OptionType::Gimbal)->toString(),
              registry.gimbal_option->serialize()->toString());
    // The controller option has no binary form: empty, and the service goes on.
    EXPECT_EQ(registry.serialize(OptionType::Controller)->size(), 0);
}

TEST_F(OptionsRegistryTest, AnUnknownTypeIsRefused) {
    AiOptions registry(makeStore());
    LogCapture log;
    // An out-of-range type gives a null buffer, unlike the empty buffer of the controller, and an
    // error line naming the number.
    EXPECT_EQ(registry.serialize(static_cast<OptionType>(42)), nullptr);
    EXPECT_TRUE(log.contains("Unknown Option Type: 42", google::GLOG_ERROR));
}

TEST_F(OptionsRegistryTest, WholeExportIsOneRecordPerOptionInRegistryOrder) {
    AiOptions registry(makeStore());
    const std::string all = registry.serialize()->toString();
    size_t payloads = 0;
    size_t at = 0;
    for (size_t i = 0; i < kOptionCount; ++i) {
        SCOPED_TRACE(registry.options()[i]->name());
        const std::string payload = registry.options()[i]->serialize()->toString();
        payloads += payload.size();
        // The header must fit before it is read, so a short export stops instead of reading past
        // the end.
        ASSERT_LE(at + kRecordHeader, all.size());
        EXPECT_EQ(static_cast<uint8_t>(all[at]), static_cast<uint8_t>(kRegistryOrder[i]));
        // The length word equals the option's own payload size, so a reader can skip records
        // without knowing their forms.
        EXPECT_EQ(le::get32(all, at + 1), payload.size());
        EXPECT_EQ(all.substr(at + kRecordHeader, payload.size()), payload);
        at += kRecordHeader + payload.size();
    }
    // The records fill the export exactly, with nothing after the last one.
    EXPECT_EQ(at, all.size());
    EXPECT_EQ(all.size(), payloads + kRecordHeader * kOptionCount);
    // The first record's type byte is 0.
    EXPECT_EQ(all[0], 0);
}

TEST_F(OptionsRegistryTest, SwitchRewritesTheFileAndReloadsEveryOption) {
    struct Case {
        const char* what;
        bool from;
        bool to;
    };
    const Case kCases[] = {
        {"landscape to portrait", true, false},
        {"portrait to landscape", false, true},
        {"portrait again", false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Distinct whiteboard switches per orientation; neither holds a
        // controller option.
        writeFile(settingsWith(c.from, c.from, /*landscapeDrc=*/true, /*portraitDrc=*/false));
        AiOptions registry(makeStore());
        ASSERT_EQ(registry.whiteboard_option->get().drc_enable, c.from);
        // Deleting the file after loading means that the file read afterwards can only have been
        // written by the switch, even for "portrait again", where the orientation stays the same.
        ASSERT_EQ(std::remove(path().c_str()), 0);

        LogCapture log;
        registry.set_landscape_or_portrait(c.to, false);

        const auto stored = readSettingsFile(path());
        EXPECT_EQ(stored.landscape().value(), c.to);
        // The start-up orientation is not changed by a view change.
        EXPECT_EQ(stored.landscape_boot().value(), c.from);
        EXPECT_EQ(registry.is_landscape(), c.to);
        EXPECT_EQ(registry.to_json()["view_type"], c.to ? "Landscape" : "Portrait");
        // Every option was loaded again, from the new orientation.
        const std::string orientation = c.to ? "landscape" : "portrait";
        // Eleven warning lines naming the new orientation: one fetch per option.
        EXPECT_EQ(log.find(" option for " + orientation, google::GLOG_WARNING).size(), kOptionCount);
        EXPECT_EQ(registry.whiteboard_option->get().drc_enable, c.to);
        // The default human pan limit differs between the orientations, which shows which
        // orientation was loaded.
        const float humanPan = c.to ? -100.0f : -60.0f;
        EXPECT_FLOAT_EQ(registry.controller_option->get().human_controller.pan_limit_min, humanPan);
        // The defaults the new orientation lacked are stored there now.
        const auto& settings = c.to ? stored.landscape_settings() : stored.portrait_settings();
        EXPECT_FLOAT_EQ(settings.controller_options().human_controller().limit().pan_limit_min(), humanPan);
    }
}

TEST_F(OptionsRegistryTest, ResetTakesTheOrientationAndReloads) {
    writeFile(settingsWith(true, true, true, true));
    AiOptions registry(makeStore());
    // Adds an untracked preset so the reset can be seen to clear it.
    registry.controller_option->add_untracked_preset(PresetData(), 0);
    // After this reset both the current and the start-up orientation read portrait in the file.
    registry.reset(false, true);
    EXPECT_FALSE(registry.is_landscape());
    EXPECT_TRUE(registry.controller_option->get_all_presets_of_untracked_views(0).empty());
    const auto stored = readSettingsFile(path());
    EXPECT_FALSE(stored.landscape().value());
    EXPECT_FALSE(stored.landscape_boot().value());
}

// Edits racing switches: every edit lands wholly in one orientation, so the
// cache and the store of the orientation in use agree at the end.
TEST_F(OptionsRegistryTest, EditsAndSwitchesDoNotMixOrientations) {
    writeFile(settingsWith(true, true, false, false));
    AiOptions registry(makeStore());
    std::atomic<bool> done{false};
    std::thread editor([&] {
        // Each of the 40 rounds adds a view with a new id and flips the whiteboard switch, racing
        // the switches on the main thread.
        for (int id = 1; id <= 40; ++id) {
            PresetData view;
            view.id = id;
            view.ratio = 1;
            registry.controller_option->add_untracked_preset(view, 0);
            auto d = registry.whiteboard_option->get();
            d.drc_enable = !d.drc_enable;
            registry.whiteboard_option->set(d, true, false);
        }
        done = true;
    });
    bool landscape = true;
    // At least 20 switches, and switching continues until the editor is done; landscape keeps the
    // last orientation set.
    for (int i = 0; i < 20 || !done.load(); ++i) {
        landscape = !landscape;
        registry.set_landscape_or_portrait(landscape, false);
    }
    editor.join();

    const auto stored = readSettingsFile(path());
    const auto& settings = landscape ? stored.landscape_settings() : stored.portrait_settings();
    // The cached untracked views must match the stored ones of the final orientation in number and
    // in the order of their ids.
    const auto views = registry.controller_option->get_all_presets_of_untracked_views(0);
    ASSERT_EQ(static_cast<int>(views.size()),
              settings.controller_options().human_controller().untracked_views_size());
    for (size_t i = 0; i < views.size(); ++i) {
        EXPECT_EQ(views[i].id,
                  settings.controller_options().human_controller().untracked_views(static_cast<int>(i)).id());
    }
    EXPECT_EQ(registry.whiteboard_option->get().drc_enable,
              settings.whiteboard_options().drc_enable().value());
    // Each edit landed once in one orientation: the ids of both together are 1 to 40, in order.
    std::vector<int> both;
    for (const auto& v :
         stored.landscape_settings().controller_options().human_controller().untracked_views())
        both.push_back(v.id());
    for (const auto& v : stored.portrait_settings().controller_options().human_controller().untracked_views())
        both.push_back(v.id());
    // Sorting merges the ids of both orientations; 1 to 40, once each, means no edit was lost or
    // written to both orientations.
    std::sort(both.begin(), both.end());
    std::vector<int> all;
    for (int id = 1; id <= 40; ++id) all.push_back(id);
    EXPECT_EQ(both, all);
}
