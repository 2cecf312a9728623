#pragma once

// Settings files in a temporary user-data root, read back the way the
// settings viewer would: straight from the bytes on disk.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Settings/USetings.pb.h"
#include "Settings/USettingsPB.h"
#include "kelo_core/Helper.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

// The settings file parsed from disk; a test failure when it is missing or
// does not parse.
inline USettings::AiAllSettings readSettingsFile(const std::string& path) {
    USettings::AiAllSettings all;
    const std::string bytes = filebuffer::read(path);
    EXPECT_FALSE(bytes.empty()) << path << " is missing or empty";
    EXPECT_TRUE(all.ParseFromString(bytes)) << path << " does not parse";
    return all;
}

// Settings compared field by field: their bytes are no measure, since the
// hand-pose action map is serialised in no fixed order.
inline bool sameSettings(const google::protobuf::Message& a, const google::protobuf::Message& b) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Bytes as "0a 00 5a" for readable failures.
inline std::string hexText(const std::string& bytes) {
    std::string out;
    char byte[4];
    for (const unsigned char c : bytes) {
        std::snprintf(byte, sizeof byte, "%02x", c);
        if (!out.empty()) out += ' ';
        out += byte;
    }
    return out;
}

// The protobuf JSON mapping of `all`, as a hand-written twin would hold it.
inline std::string toJson(const USettings::AiAllSettings& all) {
    std::string out;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(all, &out, options).ok());
    return out;
}

// Settings with both orientation flags and the given whiteboard switches, a
// file a user could have made.
inline USettings::AiAllSettings settingsWith(bool landscape, bool landscapeBoot, bool landscapeDrc,
                                             bool portraitDrc) {
    USettings::AiAllSettings all;
    all.mutable_landscape()->set_value(landscape);
    all.mutable_landscape_boot()->set_value(landscapeBoot);
    all.mutable_landscape_settings()->mutable_whiteboard_options()->mutable_drc_enable()->set_value(
        landscapeDrc);
    all.mutable_portrait_settings()->mutable_whiteboard_options()->mutable_drc_enable()->set_value(
        portraitDrc);
    return all;
}

// Texts of the captured lines, in order.
inline std::vector<std::string> texts(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) out.push_back(line.text);
    return out;
}

// Each of `expected` begins a captured line, in this order (other lines may
// stand between them).
inline void expectLinesInOrder(const LogCapture& log, const std::vector<std::string>& expected) {
    const auto lines = texts(log);
    size_t at = 0;
    for (const auto& want : expected) {
        while (at < lines.size() && lines[at].rfind(want, 0) != 0) ++at;
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << want;
        ++at;
    }
}

// A fresh user-data root with the settings file's path in it.
class SettingsTest : public ::testing::Test {
protected:
    std::string path() const { return dir.path() + "/userSetting.pb.bin"; }
    std::shared_ptr<USettingsPB> makeStore() const { return std::make_shared<USettingsPB>(path()); }
    void writeFile(const USettings::AiAllSettings& all) const {
        dir.write("userSetting.pb.bin", all.SerializeAsString());
    }

    TempDir dir;
};
