/*
 * Exercises the preset record formats: the host record that parse_once and parse read, the
 * simplified form, the 40-byte actions block, the settings-file message, JSON and printed text.
 * Helpers build one sample preset and compare every field, so each test can serialize it, read it
 * back and check that a refused input leaves the target untouched. The record is built from the 37
 * fixed bytes that serialize_as_buffer(false) writes, followed by a NUL-terminated name.
 * parse_once reports only success, while parse also returns the length it consumed, which lets a
 * caller walk several records laid end to end. Preset wraps a PresetData together with a
 * PresetActions block and moves both to and from USettings::Preset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Settings/Preset.h"
#include "Settings/USetings.pb.h"
#include "support/Hex.h"
#include "support/LogCapture.h"

namespace {

// Views the string's bytes as the uint8_t pointer the parsers take; the string must outlive the
// call.
const uint8_t* recordBytesOf(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Every field gets a value that differs from the defaults, so a field that is not copied or not
// parsed shows up in expectSame; the name is a parameter because the record tests vary only the
// name.
PresetData sample(const std::string& name = "bmFtZQ==") {
    PresetData d;
    d.id = 7;
    d.gimbal_degree_as_euler = true;
    d.pan = 10.5f;
    d.pitch = -5.25f;
    d.roll = 0.0f;
    d.ratio = 2.0f;
    d.cx = 0.4f;
    d.cy = 0.6f;
    d.alpha = 0.5f;
    d.base_pitch = 3.0f;
    d.name = name;
    return d;
}

// Floats are compared exactly, which holds because a round trip copies their bits; a NaN would
// fail here even if its bits were equal.
void expectSame(const PresetData& a, const PresetData& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.gimbal_degree_as_euler, b.gimbal_degree_as_euler);
    for (auto [x, y] : std::vector<std::pair<float, float>>{{a.pan, b.pan},
                                                            {a.pitch, b.pitch},
                                                            {a.roll, b.roll},
                                                            {a.ratio, b.ratio},
                                                            {a.cx, b.cx},
                                                            {a.cy, b.cy},
                                                            {a.alpha, b.alpha},
                                                            {a.base_pitch, b.base_pitch}}) {
        EXPECT_EQ(x, y);
    }
    EXPECT_EQ(a.name, b.name);
}

// The 37 fixed bytes of sample() followed by `tail`.
std::string record(const std::string& tail, const PresetData& d = sample()) {
    // The buffer without the name (false) is 37 bytes, so every tail a test appends is the entire
    // name section.
    return d.serialize_as_buffer(false)->toString() + tail;
}

// The 40-byte actions image after reset(); the tests compare against it to show that actions were
// left not set or were refused.
const char* const kNotSetHex =
    "fe ff ff ff ff ff ff ff 80 ff ff ff ff ff ff ff 00 00 00 00 ff ff ff ff "
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

}  // namespace

// A value of -1000 marks a field as not set, and alpha's default is 0. The minimum record is the
// 37 fixed bytes plus the name's NUL.
TEST(PresetDataTest, DefaultsLieOutsideEveryRange) {
    const PresetData d;
    EXPECT_EQ(d.id, 0);
    EXPECT_FALSE(d.gimbal_degree_as_euler);
    for (float v : {d.pan, d.pitch, d.roll, d.ratio, d.cx, d.cy, d.base_pitch}) EXPECT_EQ(v, -1000.0f);
    EXPECT_EQ(d.alpha, 0.0f);
    EXPECT_TRUE(d.name.empty());
    EXPECT_EQ(PresetData::parse_min_size, 38);
}

// Host records that parse_once and parse take or refuse. A refused record
// leaves the preset exactly as it was.
TEST(PresetDataTest, RecordTable) {
    struct Case {
        const char* what;
        std::string bytes;
        bool taken;
        std::string name;  // when taken
        const char* logLine;
    };
    // An accepted length is 37 fixed bytes plus the name plus its NUL, so "abc\0" gives 41.
    // record("abc") is only 40 bytes, so the NUL the parser searches for never appears and the
    // record is refused.
    const Case cases[] = {
        {"38 bytes, empty name", record(std::string(1, '\0')), true, "", nullptr},
        {"name and NUL", record(std::string("abc\0", 4)), true, "abc", nullptr},
        {"bytes after the NUL ignored", record(std::string("ab\0zz", 5)), true, "ab", nullptr},
        {"37 bytes", record(""), false, "", "size less than 38. size=37"},
        {"no bytes", "", false, "", "size less than 38. size=0"},
        {"unterminated name", record("abc"), false, "", "name_len = 3, required 41 bytes. but size = 40"},
        {"name not UTF-8", record(std::string("\xff\x01\0", 3)), false, "",
         "preset name refused: not valid UTF-8. name=\\xff\\x01"},
        {"overlong UTF-8 form", record(std::string("\xc0\xaf\0", 3)), false, "",
         "preset name refused: not valid UTF-8."},
        {"UTF-8 name", record(std::string("\xc3\xa9t\xc3\xa9\0", 6)), true, "\xc3\xa9t\xc3\xa9", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The starting preset has a different name from the expected one, so an accepted record
        // must overwrite the name and a refused one must leave it alone.
        const PresetData before = sample("b2xk");
        // Both entry points run over every case from the same starting copy, so they must agree on
        // which records they accept and which they refuse.
        for (bool strict : {false, true}) {
            PresetData d = before;
            LogCapture log;
            bool taken = false;
            if (strict) {
                const int len = d.parse(recordBytesOf(c.bytes), static_cast<int>(c.bytes.size()));
                taken = len > 0;
                if (taken) {
                    // The length parse returns counts only up to and including the NUL, which is
                    // why bytes after the NUL (the "zz" case) are left out.
                    EXPECT_EQ(len, 38 + static_cast<int>(c.name.size()));
                }
            } else {
                taken = d.parse_once(recordBytesOf(c.bytes), static_cast<int>(c.bytes.size()));
            }
            ASSERT_EQ(taken, c.taken) << (strict ? "parse" : "parse_once");
            if (taken) {
                PresetData expected = sample(c.name);
                expectSame(d, expected);
            } else {
                expectSame(d, before);
                // A refusal must log at ERROR level; the log line names the size or the name that
                // was rejected.
                EXPECT_TRUE(log.contains(c.logLine, google::GLOG_ERROR)) << c.logLine;
            }
        }
    }
}

// The parser reads only the bytes it is given: the name's search stops at
// `size`, whatever follows in memory.
TEST(PresetDataTest, NeverReadsBeyondSize) {
    const std::string full = record(std::string("abc\0", 4));
    PresetData d;
    // full is 41 bytes with its NUL at index 40, so size 40 ends just before the NUL and the
    // record counts as unterminated, even though the NUL is in memory.
    EXPECT_FALSE(d.parse_once(recordBytesOf(full), 40));  // the NUL lies at 40
    EXPECT_EQ(d.parse(recordBytesOf(full), 40), 0);
    EXPECT_TRUE(d.parse_once(recordBytesOf(full), 41));
    EXPECT_EQ(d.name, "abc");
}

TEST(PresetDataTest, FlagByteReadsAnyNonZeroAsTrue) {
    std::string bytes = record(std::string(1, '\0'));
    // Byte 4 is the flag byte; writing 7 there shows that any non-zero value parses as true, and
    // serialize then writes it back as 1.
    bytes[4] = 7;
    PresetData d;
    ASSERT_TRUE(d.parse_once(recordBytesOf(bytes), static_cast<int>(bytes.size())));
    EXPECT_TRUE(d.gimbal_degree_as_euler);
    EXPECT_EQ(static_cast<uint8_t>(d.serialize()[4]), 1);
}

// Every form read back gives the same record, and the lengths are exact.
TEST(PresetDataTest, StrictRoundTrips) {
    const PresetData d = sample("bmFtZQ==");
    const Buffer::Ptr withName = d.serialize_as_buffer(true);
    // The name is 8 bytes: 37 + 8 + NUL = 46, and the buffer's capacity is exactly that, with no
    // slack.
    ASSERT_EQ(withName->size(), 38 + 8);
    EXPECT_EQ(std::dynamic_pointer_cast<BufferRaw>(withName)->getCapacity(), 46u);
    EXPECT_EQ(d.serialize_as_buffer(false)->size(), 37);
    EXPECT_EQ(d.serialize(), withName->toString());

    PresetData a;
    ASSERT_TRUE(a.parse_once(reinterpret_cast<const uint8_t*>(withName->data()), withName->size()));
    expectSame(a, d);

    std::vector<uint8_t> room(64, 0xEE);
    // There are 64 bytes of room and only 46 are written. parse reads the same 46 and stops at the
    // NUL, leaving the 0xEE filler untouched.
    ASSERT_EQ(d.serialize(room.data(), static_cast<int>(room.size())), 46);
    PresetData b;
    ASSERT_EQ(b.parse(room.data(), static_cast<int>(room.size())), 46);
    expectSame(b, d);

    // Two records walked one after the other.
    const std::string two = d.serialize() + sample("").serialize();
    PresetData first;
    PresetData second;
    const int len = first.parse(recordBytesOf(two), static_cast<int>(two.size()));
    ASSERT_EQ(len, 46);
    // The second record starts at offset 46 and has an empty name, so it takes 37 + 1 = 38 bytes.
    ASSERT_EQ(second.parse(recordBytesOf(two) + len, static_cast<int>(two.size()) - len), 38);
    expectSame(second, sample(""));

    // The settings file's form, actions included.
    Preset p(d, false);
    USettings::Preset pb;
    p.sync_to_pb(pb);
    // sync_to_pb always writes the full 40-byte actions block, even when the actions were never
    // set.
    EXPECT_EQ(pb.actions().size(), 40u);
    USettings::Preset parsedPb;
    ASSERT_TRUE(parsedPb.ParseFromString(pb.SerializeAsString()));
    const Preset back(parsedPb, false);
    expectSame(back.get(), d);
    // Building a Preset from PresetData leaves its actions not set, so the actions that come back
    // from the message are the reset image.
    EXPECT_EQ(hexOf(back.actions().serializeAsBytes()->toString()), kNotSetHex);
}

TEST(PresetDataTest, SimplifiedForm) {
    PresetData d;
    d.id = 7;
    d.pan = 10;
    d.pitch = -5;
    d.roll = 0;
    d.ratio = 2;
    d.base_pitch = 3;
    // The simplified form carries only the id and the gimbal values set above; the flag, cx, cy
    // and alpha are not in it.
    const Buffer::Ptr buf = d.serialize_as_simplified();
    ASSERT_EQ(buf->size(), 24);
    EXPECT_EQ(hexOf(buf->toString()),
              "07 00 00 00 00 00 20 41 00 00 a0 c0 00 00 00 00 00 00 00 40 00 00 40 40");

    PresetData back = sample("x");
    // Parsing writes fixed values into the fields the form lacks (flag false, cx and cy 0.5, alpha
    // 1) and leaves the name untouched.
    ASSERT_TRUE(back.parse_as_simplified(reinterpret_cast<const uint8_t*>(buf->data()), buf->size()));
    EXPECT_EQ(back.id, 7);
    EXPECT_FALSE(back.gimbal_degree_as_euler);
    EXPECT_EQ(back.pan, 10.0f);
    EXPECT_EQ(back.pitch, -5.0f);
    EXPECT_EQ(back.ratio, 2.0f);
    EXPECT_EQ(back.base_pitch, 3.0f);
    EXPECT_EQ(back.cx, 0.5f);
    EXPECT_EQ(back.cy, 0.5f);
    EXPECT_EQ(back.alpha, 1.0f);
    EXPECT_EQ(back.name, "x");

    LogCapture log;
    const PresetData before = back;
    // One byte short of 24 is refused with an ERROR line, and every field, the name included, is
    // left as it was.
    EXPECT_FALSE(back.parse_as_simplified(reinterpret_cast<const uint8_t*>(buf->data()), 23));
    EXPECT_TRUE(log.contains("size less than 24. size=23", google::GLOG_ERROR));
    expectSame(back, before);
}

TEST(PresetActionsTest, ResetBytesAndFields) {
    PresetActions a;
    a.reset();
    const Buffer::Ptr buf = a.serializeAsBytes();
    // The actions block is exactly 40 bytes, and its capacity matches.
    ASSERT_EQ(buf->size(), 40);
    EXPECT_EQ(std::dynamic_pointer_cast<BufferRaw>(buf)->getCapacity(), 40u);
    EXPECT_EQ(hexOf(buf->toString()), kNotSetHex);
    EXPECT_EQ(a.ai_tracker_type(), -2);
    EXPECT_EQ(a.ev_compensation(), -128);
    EXPECT_EQ(a.manual_shutter(), -1);
}

// The 16-bit fields sit at odd offsets; the reserved bytes travel unchanged.
TEST(PresetActionsTest, ParseKeepsEveryByte) {
    std::string bytes(41, '\0');
    // The bytes count up from 1, so each byte shows where it landed: byte i holds i+1.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i + 1);
    PresetActions a;
    ASSERT_TRUE(a.parseFromBytes(BufferRaw::make(bytes)));
    EXPECT_EQ(a.serializeAsBytes()->toString(), bytes.substr(0, 40));
    // Indices 9 and 10 hold 0x0a and 0x0b, so the 16-bit field is read little-endian at an odd
    // offset; manual_iso does the same at indices 11 and 12.
    EXPECT_EQ(a.manual_shutter(), 0x0b0a);  // bytes 9 and 10
    EXPECT_EQ(a.manual_iso(), 0x0d0c);

    PresetActions b;
    // Both a 39-byte buffer and a null buffer are refused, and b keeps its reset image.
    EXPECT_FALSE(b.parseFromBytes(BufferRaw::make(bytes.substr(0, 39))));
    EXPECT_FALSE(b.parseFromBytes(Buffer::Ptr()));
    EXPECT_EQ(hexOf(b.serializeAsBytes()->toString()), kNotSetHex);

    Preset p(sample(), false);
    LogCapture log;
    // A 2-byte buffer is refused with an ERROR line that shows its bytes, and the preset keeps its
    // earlier actions.
    p.set_actions(BufferRaw::make("\x01\x02", 2));
    EXPECT_TRUE(log.contains("update actions failed. pBuf=01 02", google::GLOG_ERROR));
    EXPECT_EQ(hexOf(p.actions().serializeAsBytes()->toString()), kNotSetHex);
    p.set_actions(BufferRaw::make(bytes));
    EXPECT_EQ(p.actions().serializeAsBytes()->toString(), bytes.substr(0, 40));
}

TEST(PresetTest, LoadFromPbActions) {
    struct Case {
        size_t actionBytes;
        bool taken;
    };
    // Actions shorter than 40 bytes are skipped with a WARNING and leave the not-set image; 40 or
    // more are taken, but only the first 40 bytes.
    for (const Case& c : {Case{0, false}, Case{39, false}, Case{40, true}, Case{41, true}}) {
        USettings::Preset pb;
        pb.set_id(3);
        pb.set_actions(std::string(c.actionBytes, '\x05'));
        LogCapture log;
        const Preset p(pb, false);
        EXPECT_EQ(p.get().id, 3);
        const std::string actions = p.actions().serializeAsBytes()->toString();
        if (c.taken) {
            EXPECT_EQ(actions, std::string(40, '\x05')) << c.actionBytes;
        } else {
            EXPECT_EQ(hexOf(actions), kNotSetHex) << c.actionBytes;
            EXPECT_TRUE(
                log.contains("pb_preset actions has not enough data, skipped. "
                             "pb_preset.actions().size() = " +
                                 std::to_string(c.actionBytes),
                             google::GLOG_WARNING));
        }
    }
}

// A name that is not UTF-8 can only be set in memory; it is not loaded.
TEST(PresetTest, LoadFromPbRefusesNonUtf8Name) {
    USettings::Preset pb;
    pb.set_name(std::string("\xff\x0a", 2));
    LogCapture log;
    const Preset p(pb, false);
    // A name that is not UTF-8 is dropped, leaving the name empty, while the rest of the message
    // still loads.
    EXPECT_EQ(p.get().name, "");
    EXPECT_TRUE(log.contains("preset name refused: not valid UTF-8. name=\\xff\\x0a", google::GLOG_ERROR));
}

TEST(PresetTest, DataConstructorLeavesActionsNotSet) {
    USettings::Preset pb;
    pb.set_actions(std::string(40, '\x05'));
    Preset p(pb, false);
    EXPECT_EQ(p.actions().serializeAsBytes()->toString(), std::string(40, '\x05'));
    // Building from PresetData alone drops the actions, while the copy constructor keeps them.
    const Preset copy(p.get(), false);
    EXPECT_EQ(hexOf(copy.actions().serializeAsBytes()->toString()), kNotSetHex);
    const Preset whole = p;  // copies carry the actions
    EXPECT_EQ(whole.actions().serializeAsBytes()->toString(), std::string(40, '\x05'));
}

TEST(PresetTest, JsonForms) {
    const PresetData d = sample("bmFtZQ==");
    const nlohmann::json data = d.to_json();
    EXPECT_EQ(data["gimbal_degree_as_euler"], true);
    EXPECT_EQ(data["id"], 7);
    EXPECT_EQ(data["pan"].get<double>(), 10.5);
    EXPECT_EQ(data["cx"].get<double>(), static_cast<double>(0.4f));
    EXPECT_EQ(data["name"], "bmFtZQ==");
    // PresetData's JSON has 11 keys and writes the flag as a JSON boolean; a float such as 0.4f
    // widens to double unchanged.
    EXPECT_EQ(data.size(), 11u);

    const nlohmann::json preset = Preset(d, false).to_json();
    // Preset's JSON writes the flag as the string "true" or "false" and adds a 12-key actions
    // object.
    EXPECT_EQ(preset["gimbal_degree_as_euler"], "true");
    EXPECT_EQ(preset["pitch"].get<double>(), -5.25);
    const nlohmann::json& actions = preset["actions"];
    EXPECT_EQ(actions.size(), 12u);
    EXPECT_EQ(actions["ai_tracker_type"], -2);
    EXPECT_EQ(actions["ev_compensation"], -128);
    EXPECT_EQ(actions["manual_wb_color_temp"], -1);

    PresetData unflagged = d;
    unflagged.gimbal_degree_as_euler = false;
    EXPECT_EQ(Preset(unflagged, false).to_json()["gimbal_degree_as_euler"], "false");

    // A name that is not UTF-8, set in memory, still prints as JSON.
    PresetData bad = d;
    bad.name = std::string("\xff", 1);
    // Bytes that are not UTF-8 are escaped as text in the JSON name, so nlohmann's dump, which
    // throws on invalid UTF-8 by default, runs without throwing.
    EXPECT_EQ(bad.to_json()["name"], "\\xff");
    EXPECT_NO_THROW(bad.to_json().dump());
}

TEST(PresetTest, PrintTexts) {
    PresetData d = sample("bmFtZQ==");
    d.cx = 0.333333333f;
    // Floats print with six significant digits (0.333333333 becomes 0.333333), and the name is
    // printed after a "(base64)" label.
    EXPECT_EQ(d.print(),
              "id=7, gimbal_degree_as_euler=1, pan=10.5, pitch=-5.25, roll=0, ratio=2, cx=0.333333, cy=0.6, "
              "alpha=0.5, base=3, name=(base64)bmFtZQ==");
    d.name = std::string("a\nb\x7f", 4);
    // Control bytes and 0x7f in a name print as \x escapes, which keeps the output on one line.
    EXPECT_NE(d.print().find("name=(base64)a\\x0ab\\x7f"), std::string::npos);

    EXPECT_EQ(PresetActions().print(),
              "\n[ai_tracker_type         ]: -2"
              "\n[ai_tracker_speed        ]: -1"
              "\n[auto_focus              ]: -1"
              "\n[auto_focus_priority     ]: -1"
              "\n[manual_focus_val        ]: -1"
              "\n[auto_exposure           ]: -1"
              "\n[auto_exposure_priority  ]: -1"
              "\n[ev_compensation         ]: -128"
              "\n[manual_shutter          ]: -1"
              "\n[manual_iso              ]: -1"
              "\n[wb_type                 ]: -1"
              "\n[manual_wb_color_temp    ]: -1");
}

TEST(PresetTest, Base64Names) {
    const std::string raw = "Desk \xe2\x86\x92 door";
    std::string stored;
    // Encoding and decoding must give back the raw UTF-8 bytes unchanged, and text that is not
    // base64 fails to decode.
    ASSERT_TRUE(preset_name_encode(raw, stored));
    EXPECT_EQ(stored, "RGVzayDihpIgZG9vcg==");
    std::string back;
    ASSERT_TRUE(preset_name_decode(stored, back));
    EXPECT_EQ(back, raw);
    EXPECT_FALSE(preset_name_decode("not base64!", back));
}

// A host's name is taken up to 255 bytes, and its stored form then fits the
// bound that the options hold every stored name to.
TEST(PresetTest, NamesLongerThan255BytesAreNotEncoded) {
    std::string stored = "kept";
    // A 256-byte name is refused, and the output string keeps its earlier contents.
    EXPECT_FALSE(preset_name_encode(std::string(256, 'n'), stored));
    EXPECT_EQ(stored, "kept");
    ASSERT_TRUE(preset_name_encode(std::string(255, 'n'), stored));
    // Base64 of 255 bytes takes 85 groups of 4, or 340 characters, which is the stored bound; four
    // more characters go past it.
    EXPECT_EQ(stored.size(), kMaxStoredNameSize);
    EXPECT_TRUE(is_storable_view_name(stored));
    EXPECT_FALSE(is_storable_view_name(stored + "bg=="));
    // A stored name must also be valid UTF-8.
    EXPECT_FALSE(is_storable_view_name(std::string("\xc3\x28", 2)));
}

TEST(PresetTest, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},
        {"\xf0\x9f\x99\x82", true},
        {"\xc3", false},              // cut short
        {"\xc0\x80", false},          // overlong NUL
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // lone continuation
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << hexOf(c.bytes);
}
