// The `USettings` schema as the file holds it: presence of wrapper fields,
// what plain scalars leave out, the map in binary and JSON form.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Settings/SettingsFiles.h"
#include "Settings/USetings.pb.h"

namespace {

// Setting a wrapper field, even to false, makes its sub-message present, so it is written as an
// empty entry and parses back with has_landscape() true. Other wrapper fields that were never
// touched stay absent.
TEST(USettingsSchema, FalseWrapperIsWrittenAndReadBackAsPresent) {
    USettings::AiAllSettings all;
    all.mutable_landscape()->set_value(false);
    // Field 1, length-delimited, empty.
    EXPECT_EQ(hexText(all.SerializeAsString()), "0a 00");
    USettings::AiAllSettings back;
    ASSERT_TRUE(back.ParseFromString(all.SerializeAsString()));
    EXPECT_TRUE(back.has_landscape());
    EXPECT_FALSE(back.landscape().value());
    // Only the field that was set comes back as present, so a reader can tell a stored false apart
    // from "not stored".
    EXPECT_FALSE(back.has_landscape_boot());
}

TEST(USettingsSchema, PresetWithZeroNumbersHoldsOnlyNameAndActions) {
    USettings::Preset preset;
    preset.set_name("A");
    // The explicit length makes the actions exactly one byte, whatever that byte is.
    preset.set_actions(std::string("\x01", 1));
    // Field 11 "A", field 12 one byte; the zero scalars are not written.
    EXPECT_EQ(hexText(preset.SerializeAsString()), "5a 01 41 62 01 01");
}

TEST(USettingsSchema, ActionMapRoundTripsAndHasTextKeysInJson) {
    USettings::AiHandposeOptions options;
    (*options.mutable_action_map())[1] = 10;
    (*options.mutable_action_map())[-2] = 20;
    USettings::AiHandposeOptions back;
    ASSERT_TRUE(back.ParseFromString(options.SerializeAsString()));
    ASSERT_EQ(back.action_map().size(), 2u);
    EXPECT_EQ(back.action_map().at(1), 10);
    EXPECT_EQ(back.action_map().at(-2), 20);

    std::string json;
    google::protobuf::util::JsonPrintOptions print;
    // Without this option the JSON printer writes lowerCamelCase names such as "actionMap", and
    // the lookups below would fail.
    print.preserve_proto_field_names = true;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(options, &json, print).ok());
    const auto doc = nlohmann::json::parse(json);
    // JSON object keys are always strings, so the integer keys appear as the text "1" and "-2".
    EXPECT_EQ(doc.at("action_map").at("1"), 10);
    EXPECT_EQ(doc.at("action_map").at("-2"), 20);

    USettings::AiHandposeOptions fromJson;
    // The parser accepts the original snake_case field names that were printed above.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &fromJson).ok());
    // Map order on the wire is not fixed; compare the entries.
    ASSERT_EQ(fromJson.action_map().size(), 2u);
    EXPECT_EQ(fromJson.action_map().at(1), 10);
    EXPECT_EQ(fromJson.action_map().at(-2), 20);
}

TEST(USettingsSchema, OptionPartsTakeTheirTypePlusOneAsFieldNumber) {
    const auto* settings = USettings::AiSettings::descriptor();
    const char* const kParts[] = {"work_options",         "controller_options",    "whiteboard_options",
                                  "desktop_view_options", "lookdown_view_options", "hand_tracking_options",
                                  "face_options",         "reid_options",          "handpose_options",
                                  "auto_framing_options", "gimbal_options"};
    // The 11 names are listed in type order, so index `type` gives the field number type + 1.
    for (int type = 0; type < 11; ++type) {
        const auto* field = settings->FindFieldByName(kParts[type]);
        // ASSERT ends this test before a null descriptor would be dereferenced.
        ASSERT_NE(field, nullptr) << kParts[type];
        EXPECT_EQ(field->number(), type + 1) << kParts[type];
    }
}

}  // namespace
