// The binary forms of the options with presets and lists: the factory forms
// byte for byte, round trips, and payloads from outside that are malformed
// and must be refused without a crash and without a change.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Device/Gimbal.h"
#include "GimbalHarness.h"
#include "Settings/AutoFramingOption.h"
#include "Settings/DesktopViewOption.h"
#include "Settings/GimbalOption.h"
#include "Settings/HandTrackingOption.h"
#include "Settings/HandposeOption.h"
#include "Settings/SettingsFiles.h"
#include "kelo_core/Base64.h"
#include "kelo_core/LittleEndian.h"

namespace {

// The fixed 37 bytes of the neutral view (id 0, flag 0, pan, pitch and roll
// 0, ratio 1, cx and cy 0.5, alpha 1, base 0), without name or NUL.
const std::string kNeutralRecordHex =
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 3f 00 00 00 3f 00 00 00 3f 00 00 80 3f 00 "
    "00 "
    "00 00";

// Turns text of two-digit hex tokens separated by single spaces into raw bytes. It steps three
// characters per token, and the i + 1 guard checks that both digits are present, so a final token
// works with or without a trailing space; any other spacing misaligns every later token.
std::string bytesOfHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Views the string's bytes as uint8_t for the parse calls; the pointer stays valid only while the
// string lives unchanged.
const uint8_t* u8(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// A full preset record with its name.
std::string record(int id, float pan, float pitch, float ratio, const std::string& name) {
    // The serialized record is 37 fixed bytes plus the name and its NUL, so an empty name gives 38
    // bytes, "n" gives 39 and "ab" gives 40, the sizes the tests below add up.
    PresetData d;
    d.id = id;
    d.pan = pan;
    d.pitch = pitch;
    d.roll = 0;
    d.ratio = ratio;
    d.cx = 0.5f;
    d.cy = 0.5f;
    // alpha is the reciprocal of the ratio, so ratio 2 gives alpha 0.5.
    d.alpha = 1.0f / ratio;
    d.base_pitch = 0;
    d.name = name;
    return d.serialize();
}

// Every test here may repair presets, which reads the simulated devices
// (the camera's maximum ratio is read once per process): the harness is
// made before anything else.
class OptionFormsTest : public SettingsTest {
protected:
    // Creating the harness in SetUp, before any option is made, is what gives a preset repair its
    // simulated devices.
    void SetUp() override { GimbalHarness::get(); }
    // Returns the same process-wide harness SetUp made; the tests read the gimbal's status through
    // it.
    GimbalHarness& h() const { return GimbalHarness::get(); }
};

}  // namespace

TEST_F(OptionFormsTest, FactoryFormsByteForByte) {
    const auto store = makeStore();
    const std::string landscapeName = hexOf(encode_base64("desktop view preset (landscape)"));
    const std::string portraitName = hexOf(encode_base64("desktop view preset (portrait)"));
    struct Case {
        const char* what;
        std::function<Buffer::Ptr()> serialize;
        int size;
        std::string hex;
    };
    // Each case gets a closure that keeps its own option alive through the captured shared
    // pointer. The closure sets the default for the given orientation and serializes only when the
    // loop calls it, so every case starts from the factory value.
    auto form = [store](auto option, bool landscape) {
        return [store, option, landscape] {
            option->set(option->default_val(landscape), false, false);
            return option->serialize();
        };
    };
    // The gimbal form is 17 head bytes, the 38-byte neutral record with its NUL and a one-byte
    // view count, 56 in all. Hand tracking is 27 head bytes and a 38-byte record, 65 in all. The
    // two desktop sizes differ only by the length of the base64 name each orientation's preset
    // carries.
    const Case cases[] = {
        {"gimbal", form(std::make_shared<AiGimbalOption>(store), true), 56,
         "00 00 34 c3 00 00 34 43 00 00 b4 c2 00 00 b4 42 00 " + kNeutralRecordHex + " 00 00"},
        {"gimbal, portrait", form(std::make_shared<AiGimbalOption>(store), false), 56,
         "00 00 34 c3 00 00 34 43 00 00 b4 c2 00 00 b4 42 00 " + kNeutralRecordHex + " 00 00"},
        {"hand tracking", form(std::make_shared<AiHandTrackingOption>(store), true), 65,
         "00 00 34 c2 00 00 34 42 00 00 f0 c1 00 00 f0 41 00 05 00 00 00 01 01 00 00 40 40 "
         "ff ff ff ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 3f 00 00 00 3f 00 00 00 3f 00 00 80 3f "
         "00 00 00 00 00"},
        {"hand tracking, portrait (ranges exchanged)",
         form(std::make_shared<AiHandTrackingOption>(store), false), 65,
         "00 00 f0 c1 00 00 f0 41 00 00 34 c2 00 00 34 42 00 05 00 00 00 01 01 00 00 40 40 "
         "ff ff ff ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 3f 00 00 00 3f 00 00 00 3f 00 00 80 3f "
         "00 00 00 00 00"},
        {"auto-framing", form(std::make_shared<AiAutoFramingOption>(store), true), 27,
         "00 00 00 00 00 00 80 40 00 00 00 40 9a 99 99 3f 01 00 00 00 00 3f c3 f5 a8 3e 01"},
        {"hand pose", form(std::make_shared<AiHandposeOption>(store), true), 51,
         "01 01 01 00 01 00 00 00 00 40 05 01 00 00 00 03 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 01 00 "
         "00 "
         "00 04 00 00 00 02 00 00 00 05 00 00 00 00 00 00 00"},
        {"hand pose, portrait (OK does nothing)", form(std::make_shared<AiHandposeOption>(store), false), 51,
         "01 01 01 00 01 00 00 00 00 40 05 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 01 00 "
         "00 "
         "00 04 00 00 00 02 00 00 00 05 00 00 00 00 00 00 00"},
        {"desktop view", form(std::make_shared<AiDesktopViewOption>(store), true), 83,
         "01 00 00 00 00 00 00 00 00 00 00 00 f0 41 00 00 00 00 00 00 80 3f 00 00 00 3f 00 00 00 3f 00 00 00 "
         "3f "
         "00 00 00 00 " +
             landscapeName + " 00"},
        {"desktop view, portrait", form(std::make_shared<AiDesktopViewOption>(store), false), 79,
         "01 00 00 00 00 00 00 00 00 00 00 00 f0 41 00 00 00 00 00 00 80 3f 00 00 00 3f 00 00 00 3f 00 00 00 "
         "3f "
         "00 00 00 00 " +
             portraitName + " 00"},
    };
    // The size is asserted before the bytes are compared, so a wrong length stops the case before
    // the hex comparison.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto buffer = c.serialize();
        ASSERT_EQ(buffer->size(), c.size);
        EXPECT_EQ(hexOf(buffer->toString()), c.hex);
    }
}

TEST_F(OptionFormsTest, SizesAndSerializeAsBytesAgreeWithSerialize) {
    const auto store = makeStore();
    // One of each option with presets or lists, all on the same store.
    std::vector<std::shared_ptr<OptionBase>> options = {
        std::make_shared<AiGimbalOption>(store), std::make_shared<AiHandTrackingOption>(store),
        std::make_shared<AiAutoFramingOption>(store), std::make_shared<AiHandposeOption>(store),
        std::make_shared<AiDesktopViewOption>(store)};
    for (const auto& option : options) {
        SCOPED_TRACE(option->name());
        option->load();
        const auto buffer = option->serialize();
        ASSERT_EQ(option->serialize_size(), buffer->size());
        // The buffer is three bytes larger than the form and filled with 0xee, so any write beyond
        // the reported length shows up as a changed sentinel in the last check.
        std::string out(static_cast<size_t>(buffer->size()) + 3, '\xee');
        // The return value must be the length of the form, not the room it was given.
        EXPECT_EQ(
            option->serialize_as_bytes(reinterpret_cast<uint8_t*>(&out[0]), static_cast<int>(out.size())),
            buffer->size());
        EXPECT_EQ(hexOf(out.substr(0, static_cast<size_t>(buffer->size()))), hexOf(buffer->toString()));
        EXPECT_EQ(hexOf(out.substr(static_cast<size_t>(buffer->size()))), "ee ee ee")
            << "written past the form";
    }
}

// No devices here: a death test forks, and the fewer threads the better.
TEST(OptionFormsDeathTest, RoomBelowTheFormIsABrokenContract) {
    TempDir dir;
    // The option is made straight on a store in a temporary directory, without the fixture.
    AiAutoFramingOption option(std::make_shared<USettingsPB>(dir.path() + "/userSetting.pb.bin"));
    // 26 bytes is one short of the 27-byte auto-framing form, so the size check inside
    // serialize_as_bytes fails and the process dies with the quoted message.
    uint8_t out[26];
    EXPECT_DEATH(option.serialize_as_bytes(out, sizeof out), "Check failed: size >= len ");
}

// Each payload is refused with 0: the cached data and the settings file
// stay as they were.
TEST_F(OptionFormsTest, MalformedPayloadsAreRefused) {
    const auto store = makeStore();
    // init is the empty-named record, 38 bytes, the view that follows the gimbal and hand-tracking
    // heads in their factory forms.
    const std::string init = record(0, 0, 0, 1, "");
    const std::string view = record(3, 10, 5, 1, "ab");
    const std::string unterminated = view.substr(0, view.size() - 1);  // the name's NUL cut off
    // The heads are 17 bytes of the factory gimbal form, 27 of hand tracking and 10 of hand pose.
    // Each is copied from the factory form, so each malformed payload differs from a good one only
    // where its case says.
    const std::string gimbalHead = bytesOfHex("00 00 34 c3 00 00 34 43 00 00 b4 c2 00 00 b4 42 00");
    const std::string handHead =
        bytesOfHex("00 00 34 c2 00 00 34 42 00 00 f0 c1 00 00 f0 41 00 05 00 00 00 01 01 00 00 40 40");
    const std::string poseHead = bytesOfHex("01 01 01 00 01 00 00 00 00 40");
    // A map entry is two little-endian 32-bit words, type then action, so 8 bytes per entry.
    auto entry = [](int type, int action) {
        std::string e;
        le::append32(e, static_cast<uint32_t>(type));
        le::append32(e, static_cast<uint32_t>(action));
        return e;
    };
    // 17 head bytes, init, a count of 255 and then only 254 views of 40 bytes, so the parser must
    // notice that the payload ends one record early.
    std::string count255Views = gimbalHead + init + std::string(1, '\xff');
    for (int i = 0; i < 254; ++i) count255Views += view;  // one short of the count

    // Several cases share each option, so a refused payload in one case must leave the state that
    // the next case relies on.
    const std::shared_ptr<OptionBase> gimbal = std::make_shared<AiGimbalOption>(store);
    const std::shared_ptr<OptionBase> hand = std::make_shared<AiHandTrackingOption>(store);
    const std::shared_ptr<OptionBase> pose = std::make_shared<AiHandposeOption>(store);
    const std::shared_ptr<OptionBase> framing = std::make_shared<AiAutoFramingOption>(store);
    const std::shared_ptr<OptionBase> desktop = std::make_shared<AiDesktopViewOption>(store);
    struct Case {
        const char* what;
        std::shared_ptr<OptionBase> option;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"gimbal: empty", gimbal, ""},
        {"gimbal: limits only", gimbal, gimbalHead},
        {"gimbal: 55 bytes, no count", gimbal, gimbalHead + init},
        {"gimbal: init view without its NUL", gimbal, gimbalHead + init.substr(0, 37)},
        {"gimbal: count 2, one view", gimbal, gimbalHead + init + std::string(1, '\x02') + view},
        {"gimbal: count 1, view cut short", gimbal,
         gimbalHead + init + std::string(1, '\x01') + unterminated},
        {"gimbal: count 255, 254 views", gimbal, count255Views},
        {"gimbal: name not UTF-8", gimbal,
         gimbalHead + record(0, 0, 0, 1, std::string("\xff\xfe", 2)) + std::string(1, '\x00')},
        {"hand tracking: empty", hand, ""},
        {"hand tracking: 64 bytes", hand, handHead + init.substr(0, 37)},
        {"hand tracking: fields only", hand, handHead},
        {"hand tracking: view without its NUL", hand, handHead + unterminated},
        {"hand pose: 10 bytes", pose, poseHead},
        {"hand pose: count 2, one entry", pose, poseHead + std::string(1, '\x02') + entry(1, 1)},
        {"hand pose: count 1, entry cut short", pose,
         poseHead + std::string(1, '\x01') + entry(1, 1).substr(0, 7)},
        {"hand pose: count 255, no entries", pose, poseHead + std::string(1, '\xff')},
        {"auto-framing: 26 bytes", framing, std::string(26, '\x01')},
        {"auto-framing: empty", framing, ""},
        {"desktop: 38 bytes", desktop, std::string(1, '\x01') + init.substr(0, 37)},
        {"desktop: view without its NUL", desktop, std::string(1, '\x01') + unterminated},
        {"desktop: drc only", desktop, std::string(1, '\x01')},
    };
    // Every option is loaded once, before the loop; a load inside the loop would overwrite the
    // state whose constancy is being checked.
    for (const auto& c : cases) c.option->load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both the serialized form and the settings file are snapshotted, so a partial apply to
        // either the cache or the disk is caught.
        const std::string before = hexOf(c.option->serialize()->toString());
        const auto fileBefore = readSettingsFile(path());
        // An empty payload is passed as a null pointer with length 0, and the parser must refuse
        // it without reading through the pointer.
        const uint8_t* in = c.payload.empty() ? nullptr : u8(c.payload);
        EXPECT_EQ(c.option->parse_from_bytes(in, static_cast<int>(c.payload.size())), 0);
        EXPECT_EQ(hexOf(c.option->serialize()->toString()), before);
        EXPECT_TRUE(sameSettings(readSettingsFile(path()), fileBefore)) << "the file was rewritten";
    }
}

// The counts are one byte: more than 255 views or map entries never travel
// as more records than the count says, and no 256th view is added.
TEST_F(OptionFormsTest, ListsStopAt255) {
    const auto store = makeStore();
    AiGimbalOption gimbal(store);
    gimbal.load();
    auto d = gimbal.get();
    // 256 views with ids 0 to 255, each named "n" and so 39 bytes long: one more than the count
    // byte can hold.
    for (int i = 0; i < 256; ++i)
        d.preset_views.emplace_back(PresetData{i, false, 0, 0, 0, 1, 0.5f, 0.5f, 1, 0, "n"}, false);
    gimbal.set(d, false, false);
    const std::string form = gimbal.serialize()->toString();
    // The 56 bytes of head, neutral view and count, plus 255 views: the 256th is dropped, and byte
    // 55 is the count.
    ASSERT_EQ(form.size(), 56u + 255u * 39u);
    EXPECT_EQ(static_cast<uint8_t>(form[55]), 255);
    EXPECT_EQ(gimbal.serialize_size(), static_cast<int>(form.size()));
    // The preset list on its own is the count byte and the same 255 records.
    const std::string list = gimbal.serialize_all_presets()->toString();
    EXPECT_EQ(list.size(), 1u + 255u * 39u);
    EXPECT_EQ(gimbal.parse_all_presets(u8(list), static_cast<int>(list.size())).size(), 255u);
    // Read back: 255 views, and the whole form used.
    EXPECT_EQ(gimbal.parse_from_bytes(u8(form), static_cast<int>(form.size())),
              static_cast<int>(form.size()));
    // After the read-back the last view has id 254, so the dropped view is the last one, id 255.
    ASSERT_EQ(gimbal.get_all_presets().size(), 255u);
    EXPECT_EQ(gimbal.get_all_presets().back().id, 254);

    // Full: a new id is refused, an existing one is still updated.
    const auto fileBefore = readSettingsFile(path());
    EXPECT_FALSE(gimbal.add_preset(PresetData{1000, false, 1, 1, 0, 1, 0.5f, 0.5f, 1, 0, "new"}));
    EXPECT_EQ(gimbal.get_all_presets().size(), 255u);
    EXPECT_TRUE(sameSettings(readSettingsFile(path()), fileBefore));
    // Id 7 is already present, so this add succeeds even at 255 views. The stored view takes the
    // new pan but, as the checks below show, keeps its name "n".
    EXPECT_TRUE(gimbal.add_preset(PresetData{7, false, 12, 3, 0, 1, 0.5f, 0.5f, 1, 0, "other"}));
    PresetData seven;
    ASSERT_TRUE(gimbal.get_preset(7, seven));
    EXPECT_EQ(seven.pan, 12.0f);
    EXPECT_EQ(seven.name, "n");

    AiHandposeOption pose(store);
    pose.load();
    auto p = pose.get();
    // Keys 100 to 355 make 256 entries; the form holds 10 head bytes, the count and 255 entries of
    // 8 bytes.
    for (int i = 0; i < 256; ++i) p.action_map[100 + i] = 1;
    pose.set(p, false, false);
    const std::string poseForm = pose.serialize()->toString();
    ASSERT_EQ(poseForm.size(), 11u + 8u * 255u);
    EXPECT_EQ(static_cast<uint8_t>(poseForm[10]), 255);
    EXPECT_EQ(pose.parse_from_bytes(u8(poseForm), static_cast<int>(poseForm.size())),
              static_cast<int>(poseForm.size()));
    EXPECT_EQ(pose.get().action_map.size(), 255u);
}

// Flags read as true when not 0 and are written back as 1; views are
// repaired and lose their camera actions; bytes past the form are unused.
TEST_F(OptionFormsTest, RoundTripsOfTheVariableForms) {
    const auto store = makeStore();
    {
        AiHandTrackingOption hand(store);
        hand.load();
        // The 27-byte hand head with flag bytes 02 and ff, then a record whose 8-byte name makes
        // it 46 bytes long, so 73 bytes are used and "tail" is left unread.
        std::string in =
            bytesOfHex("00 00 34 c2 00 00 34 42 00 00 f0 c1 00 00 f0 41 02 07 00 00 00 ff 00 00 00 80 3f") +
            record(9, 10, 5, 1, "8 bytes!") + "tail";
        EXPECT_EQ(hand.parse_from_bytes(u8(in), static_cast<int>(in.size())), 73);
        EXPECT_EQ(hand.serialize_size(), 73);
        const auto d = hand.get();
        EXPECT_TRUE(d.left_hand);
        EXPECT_EQ(d.tracking_speed, 7);
        EXPECT_TRUE(d.pan_enable);
        EXPECT_FALSE(d.pitch_enable);
        EXPECT_EQ(d.view.get().name, "8 bytes!");
        EXPECT_EQ(hexOf(d.view.actions().serializeAsBytes()->toString()),
                  hexOf(PresetActions().serializeAsBytes()->toString()));
        // Bytes 16 to 22 show both flags written back as 01 and the speed as its 4 little-endian
        // bytes.
        EXPECT_EQ(hexOf(hand.serialize()->toString().substr(16, 7)), "01 07 00 00 00 01 00");
        // The parsed value is also stored: the landscape settings in the file hold speed 7.
        EXPECT_EQ(
            readSettingsFile(path()).landscape_settings().hand_tracking_options().tracking_speed().value(),
            7);
    }
    {
        AiDesktopViewOption desktop(store);
        desktop.load();
        auto d = desktop.get();
        // Gives the view 40 bytes of camera actions and stores them, so the check after the parse
        // proves that they are dropped.
        d.view.set_actions(BufferRaw::make(std::string(40, '\x11')));
        desktop.set(d, true, false);
        // An angle outside its range is replaced by the gimbal's current one.
        const std::string in = std::string(1, '\x07') + record(2, 500, 5, 1, "x");
        // 1 flag byte plus a 39-byte record with its one-character name: 40 bytes.
        EXPECT_EQ(desktop.parse_from_bytes(u8(in), static_cast<int>(in.size())), 40);
        const auto after = desktop.get();
        EXPECT_TRUE(after.drc_enable);
        // The expected pan is read from the simulated gimbal, so the check holds whatever its
        // current yaw is.
        EXPECT_EQ(after.view.get().pan, h().gimbal()->get_status().yaw_motor_d);
        EXPECT_EQ(hexOf(after.view.actions().serializeAsBytes()->toString()),
                  hexOf(PresetActions().serializeAsBytes()->toString()));
        EXPECT_EQ(static_cast<uint8_t>(desktop.serialize()->toString()[0]), 1);
    }
    {
        AiHandposeOption pose(store);
        pose.load();
        // A repeated type keeps its last action.
        std::string in =
            bytesOfHex("00 00 00 00 00 00 00 00 00 40 02 03 00 00 00 02 00 00 00 03 00 00 00 01 00 00 00");
        // 10 head bytes, count 2 and two 8-byte entries that both name type 3: 27 bytes.
        EXPECT_EQ(pose.parse_from_bytes(u8(in), static_cast<int>(in.size())), 27);
        EXPECT_EQ(pose.get().action_map, (std::map<int32_t, int32_t>{{3, 1}}));
    }
    {
        AiAutoFramingOption framing(store);
        framing.load();
        // 30 zero bytes with 9 in byte 0 and 5 in byte 16. Only 27 bytes are read, and the nonzero
        // byte 16 reads as a true height_padding.
        std::string in(30, '\0');
        in[0] = 9;
        in[16] = 5;
        EXPECT_EQ(framing.parse_from_bytes(u8(in), static_cast<int>(in.size())), 27);
        EXPECT_EQ(framing.get().work_mode, 9);
        EXPECT_TRUE(framing.get().height_padding);
        EXPECT_EQ(readSettingsFile(path()).landscape_settings().auto_framing_options().work_mode().value(),
                  9);
    }
    {
        AiGimbalOption gimbal(store);
        gimbal.load();
        // Flag byte 03 at offset 16, the init record, count 2, and then two views that both have
        // id 4.
        const std::string in = bytesOfHex("00 00 34 c3 00 00 34 43 00 00 b4 c2 00 00 b4 42 03") +
                               record(0, 0, 0, 1, "") + std::string(1, '\x02') + record(4, 10, 5, 2, "ab") +
                               record(4, 20, 6, 1, "cd");
        EXPECT_EQ(gimbal.parse_from_bytes(u8(in), static_cast<int>(in.size())), static_cast<int>(in.size()));
        // 56 bytes for the head, init and count, plus 40 bytes for each view with a two-letter
        // name.
        EXPECT_EQ(gimbal.serialize_size(), 56 + 40 + 40);
        EXPECT_TRUE(gimbal.get().pan_control_inverted);
        PresetData first;
        ASSERT_TRUE(gimbal.get_preset(4, first));
        EXPECT_EQ(first.name, "ab") << "duplicate ids: the first match";
        // The expected form is the input with only byte 16 changed from 03 to 01, so both
        // duplicate views are kept, in their order.
        EXPECT_EQ(hexOf(gimbal.serialize()->toString()), hexOf(in.substr(0, 16) + "\x01" + in.substr(17)));
    }
}
