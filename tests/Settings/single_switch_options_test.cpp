// The five single-value options: their factory values, binary forms, JSON
// keys, loading with defaults (and the texts it logs), and set with persist.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "Settings/OptionBase.h"
#include "Settings/SettingsFiles.h"
#include "Settings/SingleSwitchOptions.h"

namespace {

using Settings = USettings::AiSettings;

// One row per single-value option, so each test below runs the same checks over all five by
// looping over cases(). The text fields are compared against captured log lines, so they must
// match those lines character for character, trailing spaces included.
struct Case {
    const char* name;
    OptionType type;
    // Builds a new option on the given store; a test that shares one store across rows still gets
    // a separate option object for each row.
    std::function<std::shared_ptr<OptionBase>(std::shared_ptr<USettingsPB>)> make;
    const char* jsonKey;
    int defaultValue;  // the same in both orientations
    int otherValue;    // a value that is not the default
    const char* fetchText;
    const char* missingSubMessage;  // presence test of the sub-message
    const char* missingField;       // presence test of the field
    bool suffix;                    // whether those lines end in "(landscape=1)"/"(landscape=0)"
    // The stored value in one orientation's settings; none when absent.
    std::function<std::optional<int>(const Settings&)> stored;
    // Settings with the sub-message but without the field.
    std::function<void(Settings&)> addEmptySubMessage;
    // set(value, persist, both) on the option's own data type.
    std::function<void(OptionBase&, int, bool, bool)> set;
};

// Turns a presence test and a field value into an optional int. For example, present(true, false)
// gives 0 and present(false, anything) gives nullopt. A missing field therefore never compares
// equal to a default of 0.
template <typename T>
std::optional<int> present(bool has, const T& value) {
    return has ? std::optional<int>(static_cast<int>(value)) : std::nullopt;
}

// Builds raw byte strings for buffer checks. Building the string from the list keeps embedded 0x00
// bytes, which a string literal would cut short.
std::string bytesOf(std::initializer_list<uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A function-local static, so the table is built once, on first call, and reused by every test.
const std::vector<Case>& cases() {
    static const std::vector<Case> kCases = {
        {"work", OptionType::Work, [](auto store) { return std::make_shared<AiWorkOption>(store); },
         "work_mode", 0, 5, "fetch ai work option for ", "settings.has_work_options() failed. ",
         "settings.work_options().has_work_mode() failed.", true,
         [](const Settings& s) {
             // Both arguments are evaluated before present runs, so the value is read even when
             // the field is absent. Protobuf getters return default instances for unset messages,
             // and present then discards that value.
             return present(s.has_work_options() && s.work_options().has_work_mode(),
                            s.work_options().work_mode().value());
         },
         [](Settings& s) { s.mutable_work_options(); },
         [](OptionBase& o, int v, bool persist, bool both) {
             // The work option carries an int, so v passes through unchanged. The switch rows
             // below pass v != 0 instead, so any non-zero value means on.
             static_cast<AiWorkOption&>(o).set({v}, persist, both);
         }},
        {"whiteboard", OptionType::WhiteBoard,
         [](auto store) { return std::make_shared<AiWhiteBoardOption>(store); }, "drc_enable", 1, 0,
         "fetch whiteboard option for ", "settings.has_whiteboard_options() failed.",
         "settings.whiteboard_options().has_drc_enable() failed.", true,
         [](const Settings& s) {
             // The whiteboard's factory value is 1, so here the "other" value is 0. The look-down
             // and face rows are the reverse.
             return present(s.has_whiteboard_options() && s.whiteboard_options().has_drc_enable(),
                            s.whiteboard_options().drc_enable().value());
         },
         [](Settings& s) { s.mutable_whiteboard_options(); },
         [](OptionBase& o, int v, bool persist, bool both) {
             static_cast<AiWhiteBoardOption&>(o).set({v != 0}, persist, both);
         }},
        {"look-down view", OptionType::LookdownView,
         [](auto store) { return std::make_shared<AiLookdownOption>(store); }, "hand_tracking_enable", 0, 1,
         "fetch lookdown option for ", "settings.has_lookdown_view_options() failed.",
         "settings.lookdown_view_options().has_hp_tracking_enable() failed.", true,
         [](const Settings& s) {
             // The JSON key is hand_tracking_enable while the stored field is hp_tracking_enable,
             // so each is checked under its own name.
             return present(
                 s.has_lookdown_view_options() && s.lookdown_view_options().has_hp_tracking_enable(),
                 s.lookdown_view_options().hp_tracking_enable().value());
         },
         [](Settings& s) { s.mutable_lookdown_view_options(); },
         [](OptionBase& o, int v, bool persist, bool both) {
             // With v != 0, passing otherValue 1 or defaultValue 0 gives true or false.
             static_cast<AiLookdownOption&>(o).set({v != 0}, persist, both);
         }},
        {"face", OptionType::Face, [](auto store) { return std::make_shared<AiFaceOption>(store); },
         "master_enable", 0, 1, "fetch face option for ", "settings.has_face_options() failed.",
         "settings.face_options().has_master_enable() failed.", false,
         [](const Settings& s) {
             // Unlike every other row, face has suffix false, so its missing-part warnings are
             // expected without the orientation ending.
             return present(s.has_face_options() && s.face_options().has_master_enable(),
                            s.face_options().master_enable().value());
         },
         [](Settings& s) { s.mutable_face_options(); },
         [](OptionBase& o, int v, bool persist, bool both) {
             static_cast<AiFaceOption&>(o).set({v != 0}, persist, both);
         }},
        {"re-identification", OptionType::ReID,
         [](auto store) { return std::make_shared<AiReIDOption>(store); }, "enable", 1, 0,
         "fetch reid option for ", "settings.has_reid_options() failed.",
         "settings.reid_options().has_enable() failed.", true,
         [](const Settings& s) {
             // Re-identification defaults to on (1), like the whiteboard.
             return present(s.has_reid_options() && s.reid_options().has_enable(),
                            s.reid_options().enable().value());
         },
         [](Settings& s) { s.mutable_reid_options(); },
         [](OptionBase& o, int v, bool persist, bool both) {
             static_cast<AiReIDOption&>(o).set({v != 0}, persist, both);
         }},
    };
    // Returned by reference; the static vector lives until the program ends.
    return kCases;
}

// The option's value as its JSON form shows it (booleans as 0 or 1).
int jsonValue(const OptionBase& option, const Case& c) {
    // to_json reflects the option's in-memory cache, not the file, so the tests use it to see what
    // readers of the option see.
    const auto json = option.to_json();
    // Exactly one key is allowed, so any extra field in the JSON fails the test.
    EXPECT_EQ(json.size(), 1u) << json.dump();
    const auto& value = json.at(c.jsonKey);
    // Switches may come out as JSON booleans and the work mode as a number. Both collapse to int,
    // so one comparison fits every row.
    return value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<int>();
}

// Picks one orientation's settings out of the full file, for tests that check the current side and
// the other side separately.
const Settings& orientation(const USettings::AiAllSettings& all, bool landscape) {
    return landscape ? all.landscape_settings() : all.portrait_settings();
}

// An empty fixture: each TEST_F below runs with SettingsTest's setup and teardown.
class SingleSwitchOptions : public SettingsTest {};

// Walks type values 0 to 10 in order, so kNames must stay in enum order. For example, value 4
// expects the name lookdown_view_option and the log line "init for lookdown_view_option, type=4".
TEST(OptionFactory, ProducesEveryTypeWithItsName) {
    const std::vector<std::string> kNames = {
        "work_option",          "controller_option",    "whiteboard_option", "desktop_view_option",
        "lookdown_view_option", "hand_tracking_option", "face_option",       "reid_option",
        "handpose_option",      "auto_framing_option",  "gimbal_option"};
    const auto all = getAllOptionTypes();
    // The sizes must agree first, or the loop below would index past the names or skip types.
    ASSERT_EQ(all.size(), kNames.size());
    for (int value = 0; value < static_cast<int>(kNames.size()); ++value) {
        const auto type = static_cast<OptionType>(value);
        EXPECT_EQ(all.count(type), 1u);
        // Capture starts before produceOption so that its init line is caught.
        LogCapture log;
        const auto option = produceOption(type);
        EXPECT_EQ(option->type(), type);
        EXPECT_EQ(option->name(), kNames[value]);
        EXPECT_TRUE(log.contains("init for " + kNames[value] + ", type=" + std::to_string(value)));
        // Two calls make two objects.
        EXPECT_NE(produceOption(type), option);
    }
}

TEST(OptionFactoryDeathTest, UnknownTypeIsFatal) {
    // 11 is one past the last of the eleven listed types, so the factory reaches its fatal branch
    // and prints the number.
    EXPECT_DEATH(produceOption(static_cast<OptionType>(11)), "Unknown type: 11");
}

TEST_F(SingleSwitchOptions, FactorySettingsHoldTheDefaultsInBothOrientations) {
    const auto store = makeStore();
    const auto all = readSettingsFile(path());
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto option = c.make(store);
        // The factory file holds each default in both orientations. For example, the whiteboard is
        // 1 on both sides.
        EXPECT_EQ(c.stored(all.landscape_settings()), c.defaultValue);
        EXPECT_EQ(c.stored(all.portrait_settings()), c.defaultValue);
        // Until the first load the cache holds 0 or false.
        EXPECT_EQ(jsonValue(*option, c), 0);
        option->load();
        EXPECT_EQ(jsonValue(*option, c), c.defaultValue);
    }
}

TEST_F(SingleSwitchOptions, BinaryFormsRoundTripAndPersistToTheCurrentOrientation) {
    writeFile(settingsWith(false, false, true, true));
    const auto store = makeStore();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto option = c.make(store);
        option->load();
        // The work mode is a 4-byte int; every switch is a single byte.
        const bool work = c.type == OptionType::Work;
        const int size = work ? 4 : 1;
        EXPECT_EQ(option->serialize_size(), size);

        const Settings landscapeBefore = readSettingsFile(path()).landscape_settings();
        // A switch reads any byte but 0 as true and writes it back as 01.
        const std::string in = work ? bytesOf({0x05, 0x00, 0x00, 0x00}) : bytesOf({0x02});
        // The parse returns the bytes consumed and also persists at once into the current
        // orientation. Here that is portrait, while landscape must stay equal to its earlier copy.
        EXPECT_EQ(option->parse_from_bytes(reinterpret_cast<const uint8_t*>(in.data()), size), size);
        // For work, 05 00 00 00 is read little-endian as 5. For a switch, 0x02 becomes 1.
        const int expected = work ? 5 : 1;
        EXPECT_EQ(jsonValue(*option, c), expected);
        const auto all = readSettingsFile(path());
        EXPECT_EQ(c.stored(all.portrait_settings()), expected);
        EXPECT_TRUE(sameSettings(all.landscape_settings(), landscapeBefore))
            << "only the current orientation";

        const auto buffer = option->serialize();
        ASSERT_EQ(buffer->size(), size);
        EXPECT_EQ(hexText(buffer->toString()),
                  hexText(work ? bytesOf({0x05, 0x00, 0x00, 0x00}) : bytesOf({0x01})));

        // The other value, given with the room of a larger buffer.
        const std::string zero = work ? bytesOf({0xff, 0xff, 0xff, 0xff, 0x09}) : bytesOf({0x00, 0x09});
        // Offering size + 1 bytes checks that the parse consumes only size and ignores the
        // trailing 0x09. For work, ff ff ff ff reads as -1.
        EXPECT_EQ(option->parse_from_bytes(reinterpret_cast<const uint8_t*>(zero.data()), size + 1), size);
        EXPECT_EQ(jsonValue(*option, c), work ? -1 : 0);
        // The 0xee fill shows that serialize_as_bytes writes exactly size bytes, because the
        // comparison takes in one byte past them, which must still be 0xee.
        uint8_t out[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
        EXPECT_EQ(option->serialize_as_bytes(out, sizeof out), size);
        EXPECT_EQ(hexText(std::string(reinterpret_cast<char*>(out), size + 1)),
                  hexText(work ? bytesOf({0xff, 0xff, 0xff, 0xff, 0xee}) : bytesOf({0x00, 0xee})));
    }
}

TEST_F(SingleSwitchOptions, ShortBuffersAreFatal) {
    const auto store = makeStore();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto option = c.make(store);
        uint8_t bytes[4] = {};
        // One byte short: 3 for work, 0 for a switch. Both serialize and parse must abort on the
        // size check rather than touch the buffer.
        const int tooShort = option->serialize_size() - 1;
        EXPECT_DEATH(option->serialize_as_bytes(bytes, tooShort), "Check failed: size >= len ");
        EXPECT_DEATH(option->parse_from_bytes(bytes, tooShort), "Check failed: size >= len ");
    }
}

TEST_F(SingleSwitchOptions, MissingPartsTakeTheDefaultLogTheTestAndAreWrittenBack) {
    // Each option is run in both orientations, with either the whole sub-message or only its field
    // missing: 5 × 2 × 2 = 20 files.
    enum class Missing { SubMessage, Field };
    for (const auto& c : cases()) {
        for (const bool landscape : {true, false}) {
            for (const Missing missing : {Missing::SubMessage, Missing::Field}) {
                SCOPED_TRACE(
                    std::string(c.name) + (landscape ? " landscape" : " portrait") +
                    (missing == Missing::SubMessage ? " without its sub-message" : " without its field"));
                USettings::AiAllSettings all;
                // Both flags carry the tested orientation, so the store reads that side as the
                // current one.
                all.mutable_landscape()->set_value(landscape);
                all.mutable_landscape_boot()->set_value(landscape);
                Settings& current =
                    landscape ? *all.mutable_landscape_settings() : *all.mutable_portrait_settings();
                // For a missing sub-message nothing is added, so the current side stays an empty
                // message.
                if (missing == Missing::Field) c.addEmptySubMessage(current);
                writeFile(all);
                // A new store for each combination, so it reads the file just written.
                const auto store = makeStore();
                const auto option = c.make(store);

                LogCapture log;
                option->load();
                const std::string test =
                    missing == Missing::SubMessage ? c.missingSubMessage : c.missingField;
                // For example, work in landscape expects the field test text followed by
                // landscape_suffix(true); face gets no ending.
                const std::string line = test + (c.suffix ? landscape_suffix(landscape) : "");
                // The fetch line comes first, then the warning, then the snapshot line that marks
                // the write-back of the default.
                expectLinesInOrder(log, {std::string(c.fetchText) + (landscape ? "landscape" : "portrait"),
                                         line, "Create a usetting snapshot for binary"});
                // Exactly one warning may contain the test text, and it must equal the whole
                // expected line, so no duplicate or extra text is allowed.
                const auto found = log.find(test, google::GLOG_WARNING);
                ASSERT_EQ(found.size(), 1u);
                EXPECT_EQ(found[0], line) << "the whole line";
                EXPECT_EQ(jsonValue(*option, c), c.defaultValue);
                // The default must also have been written back into the file, on the current side.
                EXPECT_EQ(c.stored(orientation(readSettingsFile(path()), landscape)), c.defaultValue);
            }
        }
    }
}

TEST_F(SingleSwitchOptions, StoredValueIsTakenWithoutWritingBack) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto store = makeStore();
        const auto option = c.make(store);
        // Persisting with both set stores otherValue on both sides, so the reload below finds it
        // whichever orientation is current.
        c.set(*option, c.otherValue, true, true);

        // A second store reads the file anew, so the value comes from disk, not from the first
        // option's cache.
        const auto reloaded = c.make(makeStore());
        LogCapture log;
        reloaded->load();
        EXPECT_EQ(jsonValue(*reloaded, c), c.otherValue);
        // No snapshot line means load found the field and wrote nothing back.
        EXPECT_FALSE(log.contains("Create a usetting snapshot for binary"));
        EXPECT_FALSE(log.contains(c.missingField));
    }
}

TEST_F(SingleSwitchOptions, SetWithoutPersistChangesOnlyTheCacheAndWithBothWritesBoth) {
    for (const auto& c : cases()) {
        for (const bool landscape : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (landscape ? " landscape" : " portrait"));
            const auto store = makeStore();
            store->set_landscale_or_portrait(landscape, true);
            const auto option = c.make(store);
            option->load();
            // The raw file bytes are kept so that the next step can prove nothing is written.
            const std::string before = filebuffer::read(path());

            c.set(*option, c.otherValue, false, false);
            EXPECT_EQ(jsonValue(*option, c), c.otherValue) << "readers see it at once";
            EXPECT_EQ(filebuffer::read(path()), before) << "the file keeps the old value";

            // Persist without both writes only the current side; the other side keeps its default.
            c.set(*option, c.otherValue, true, false);
            auto all = readSettingsFile(path());
            EXPECT_EQ(c.stored(orientation(all, landscape)), c.otherValue);
            EXPECT_EQ(c.stored(orientation(all, !landscape)), c.defaultValue);

            c.set(*option, c.otherValue, true, true);
            all = readSettingsFile(path());
            EXPECT_EQ(c.stored(all.landscape_settings()), c.otherValue);
            EXPECT_EQ(c.stored(all.portrait_settings()), c.otherValue);

            // sync_both carries the cache into both orientations as well.
            c.set(*option, c.defaultValue, false, false);
            // The cache now holds the default, so sync_both must overwrite the otherValue that the
            // previous step stored on both sides.
            option->sync_both();
            all = readSettingsFile(path());
            EXPECT_EQ(c.stored(all.landscape_settings()), c.defaultValue);
            EXPECT_EQ(c.stored(all.portrait_settings()), c.defaultValue);
        }
    }
}

TEST_F(SingleSwitchOptions, SetPbDefValWritesTheFactoryValueOnly) {
    const auto store = makeStore();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto option = c.make(store);
        c.set(*option, c.otherValue, false, false);
        for (const bool landscape : {true, false}) {
            Settings settings;
            // set_pb_def_val fills a blank message with the factory value for that orientation.
            // The defaults are equal on both sides, so both passes expect defaultValue.
            option->set_pb_def_val(settings, landscape);
            EXPECT_EQ(c.stored(settings), c.defaultValue);
        }
        EXPECT_EQ(jsonValue(*option, c), c.otherValue) << "the cache is untouched";
    }
}

TEST(OptionBaseDefaults, AnOptionWithoutDataSerialisesToNothing) {
    // A bare OptionBase with no data: serialize still returns a non-null buffer, but of size 0,
    // and to_json gives null.
    const OptionBase option(OptionType::Controller, "controller_option");
    const auto buffer = option.serialize();
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->size(), 0);
    EXPECT_TRUE(option.to_json().is_null());
}

}  // namespace
