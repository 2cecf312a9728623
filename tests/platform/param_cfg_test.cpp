/*
 * Exercises ParamCfg reads over a JSON database parsed from text: single values with and without
 * the requirement of exactly one value, truth values, prefixes added through view(), float lists,
 * and the fatal messages of failed reads. Every test builds its ParamCfg from text through
 * cfgFrom, and several share kDoc. The death tests use the threadsafe style, so each child runs
 * the whole test again and rebuilds its ParamCfg before the fatal read. print_seq is checked here
 * too because the fatal messages list values in the same ", "-joined form.
 */
#include <gtest/gtest.h>

#include "kelo_core/Helper.h"
#include "kelo_util/Database.h"
#include "kelo_util/ParamCfg.h"

namespace {

ParamCfg cfgFrom(const std::string& json) {
    std::string error;
    auto db = DatabaseJson::parse(json, error);
    EXPECT_TRUE(db) << error;
    return ParamCfg(db, "");
}

// "blank" holds a leading space so the fatal tests can show that an int read does not trim it. The
// b* strings probe which digit texts a bool read accepts.
const char* const kDoc = R"({
    "one": 8080, "two": [8080, 9090], "none": [], "flag": true,
    "blank": " 5", "f": 0.25, "u": 42, "text": "hello",
    "b1": "1", "b0": "0", "b01": "01", "bplus": "+1", "bminus": "-0"
})";

}  // namespace

TEST(ParamCfg, SingleValueReads) {
    const ParamCfg cfg = cfgFrom(kDoc);
    EXPECT_EQ(cfg.select_single<int>("one", true, 0), 8080);
    EXPECT_EQ(cfg.select_single("text", true, ""), "hello");
    EXPECT_FLOAT_EQ(cfg.select_single<float>("f", true, 0.f), 0.25f);
    EXPECT_EQ(cfg.select_single<unsigned int>("u", true, 0u), 42u);
    // Without the one-value requirement, none or several values give the default.
    EXPECT_EQ(cfg.select_single<int>("two", false, 7), 7);
    EXPECT_EQ(cfg.select_single<int>("absent", false, 7), 7);
    EXPECT_EQ(cfg.select_single<int>("none", false, 7), 7);
    EXPECT_EQ(cfg.select_single("absent", false, "dflt"), "dflt");
}

TEST(ParamCfg, TruthValuesFollowLexicalCast) {
    const ParamCfg cfg = cfgFrom(kDoc);
    struct Case {
        const char* key;
        bool expected;
    };
    const Case kCases[] = {{"b1", true},    {"b0", false},     {"b01", true},
                           {"bplus", true}, {"bminus", false}, {"flag", true}};
    // The default passed is the opposite of the expected value, so a read that fell back to the
    // default would fail the check.
    for (const auto& c : kCases)
        EXPECT_EQ(cfg.select_single<bool>(c.key, true, !c.expected), c.expected) << c.key;
}

// view() prepends its prefix by plain string concatenation. "HttpServer" + "port" gives
// "HttpServerport", which is absent, so the optional read returns 5. "Http" + "Server/port" gives
// "HttpServer/port", which is found.
TEST(ParamCfg, PrefixIsPlainConcatenation) {
    const ParamCfg cfg = cfgFrom(R"({"HttpServer": {"port": 1}})");
    EXPECT_EQ(cfg.view("HttpServer/")->select_single<int>("port", true, 0), 1);
    EXPECT_EQ(cfg.view("HttpServer")->select_single<int>("port", false, 5), 5);
    EXPECT_EQ(cfg.view("Http")->select_single<int>("Server/port", true, 0), 1);
}

TEST(ParamCfg, MultiFloatReads) {
    const ParamCfg cfg = cfgFrom(R"({
        "thr": [0.5, 0.25, 1e-3], "one": 0.75, "int": [3, -2], "flags": [true, false],
        "text": ["0.5", "+.5", "5."], "empty": [], "null": null,
        "layer": {"confThreshold": [0.4, 0.6]}
    })");
    // A single value that matches no case, so any fallback to the defaults shows up.
    const std::vector<float> kDefault{9.0f};
    struct Case {
        const char* key;
        std::vector<float> expected;
    };
    // A number in a string converts like a plain number: "+.5" reads as 0.5 and "5." as 5.0. true
    // and false read as 1 and 0.
    const Case kCases[] = {
        {"thr", {0.5f, 0.25f, 0.001f}},
        {"one", {0.75f}},
        {"int", {3.0f, -2.0f}},
        {"flags", {1.0f, 0.0f}},
        {"text", {0.5f, 0.5f, 5.0f}},  // strings convert as numbers do
        {"layer/confThreshold", {0.4f, 0.6f}},
        // No value at all gives a copy of the defaults.
        {"empty", {9.0f}},
        {"null", {9.0f}},
        {"absent", {9.0f}},
    };
    // Unlike select_single, select_multi gives the same result whichever way the one-value flag is
    // set: an empty array, null or an absent key all yield the defaults.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(cfg.select_multi<float>(c.key, true, kDefault), c.expected);
        EXPECT_EQ(cfg.select_multi<float>(c.key, false, kDefault), c.expected) << "the flag changes nothing";
    }
    EXPECT_EQ(cfg.view("layer/")->select_multi<float>("confThreshold", true, {}),
              (std::vector<float>{0.4f, 0.6f}));
    // With empty defaults, an absent key yields an empty list.
    EXPECT_TRUE(cfg.select_multi<float>("absent", true, {}).empty());
}

TEST(PrintSeq, JoinsWithSeparator) {
    const std::vector<std::string> v{"a", "b", "c"};
    // An empty range gives "", and a single element is returned without any separator.
    EXPECT_EQ(helper::print_seq(v.begin(), v.end(), ", "), "a, b, c");
    EXPECT_EQ(helper::print_seq(v.begin(), v.begin(), ", "), "");
    EXPECT_EQ(helper::print_seq(v.begin(), v.begin() + 1, ", "), "a");
}

using ParamCfgDeathTest = ::testing::Test;

TEST_F(ParamCfgDeathTest, FatalTexts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ParamCfg cfg = cfgFrom(kDoc);
    EXPECT_DEATH(cfg.select_single<int>("two", true, 0),
                 "Check failed: ! \\(exactOneValue && value.size\\(\\) != 1\\) two: 8080, 9090");
    // An absent key has no values to list, so the message ends right after "absent: ".
    EXPECT_DEATH(cfg.select_single("absent", true, ""),
                 "Check failed: ! \\(exactOneValue && value.size\\(\\) != 1\\) absent: \n");
    // kDoc has no "flag_text", so this read dies on the count check, not on a conversion.
    EXPECT_DEATH(cfg.select_single<bool>("flag_text", true, false), "flag_text: \n");
    const ParamCfg text = cfgFrom(R"({"flag_text": "true", "neg": "-1", "two_b": "2"})");
    const char* kBadCast = "bad lexical cast: source type value could not be interpreted as target";
    // For a bool, only the texts "0" and "1" in their forms ("01", "+1", "-0") convert. The words
    // "true", "-1" and "2" all die with the conversion error after "key -> value: ".
    EXPECT_DEATH(text.select_single<bool>("flag_text", true, false),
                 std::string("flag_text -> true: ") + kBadCast);
    EXPECT_DEATH(text.select_single<bool>("neg", true, false), "neg -> -1: ");
    EXPECT_DEATH(text.select_single<bool>("two_b", true, false), "two_b -> 2: ");
    // There are two spaces after the arrow: the separator's own space and the leading space of the
    // value, which the int conversion does not skip.
    EXPECT_DEATH(cfg.select_single<int>("blank", true, 0), std::string("blank ->  5: ") + kBadCast);
}

TEST_F(ParamCfgDeathTest, MultiFloatStopsOnAValueThatIsNotANumber) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ParamCfg cfg = cfgFrom(R"({"word": ["0.5", "high"], "blank": [" 0.5"], "empty": [""],
                                     "huge": [1e40], "hex": ["0x10"], "s8": {"confThreshold": [0.5, "x"]}})");
    const std::string kBadCast = "bad lexical cast: source type value could not be interpreted as target";
    struct Case {
        const char* key;
        std::string message;  // the key, every value, then the conversion error
    };
    // Each message is the key, every value joined by ", ", and then the conversion error. The
    // first value that cannot convert ends the read, even when earlier values were good.
    const Case kCases[] = {
        {"word", "word -> 0.5, high: " + kBadCast},
        {"blank", "blank ->  0.5: " + kBadCast},
        {"empty", "empty -> : " + kBadCast},
        {"huge", "huge -> 1e40: " + kBadCast},  // beyond the float range
        {"hex", "hex -> 0x10: " + kBadCast},
        {"s8/confThreshold", "s8/confThreshold -> 0.5, x: " + kBadCast},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.key);
        EXPECT_DEATH(cfg.select_multi<float>(c.key, true, {}), c.message);
    }
    // Through a view the message names the key as the caller gave it.
    EXPECT_DEATH(cfg.view("s8/")->select_multi<float>("confThreshold", true, {}),
                 "confThreshold -> 0.5, x: " + kBadCast);
}
