// The typed float read of the configuration view: signs, the special words
// in any letter case, and the two fatal texts.

#include <gtest/gtest.h>

#include <cmath>

#include "kelo_util/Database.h"
#include "kelo_util/ParamCfg.h"

namespace {

// Parses the JSON text into a database and wraps it in a ParamCfg with an empty prefix, so keys
// are read exactly as written; a parse failure records a non-fatal test failure and the ParamCfg
// is still built from what parse returned.
ParamCfg cfgFrom(const std::string& json) {
    std::string error;
    auto db = DatabaseJson::parse(json, error);
    EXPECT_TRUE(db) << error;
    return ParamCfg(db, "");
}

}  // namespace

TEST(ParamCfgFloat, AcceptedTexts) {
    struct Case {
        const char* text;
        float value;  // NAN for a not-a-number
    };
    // Every text is placed inside a JSON string, so it reaches the float read as text rather than
    // as a JSON number.
    const Case cases[] = {
        {"0.25", 0.25f},        {"-1.5", -1.5f},
        {"+2", 2.0f},           {"1e-3", 1e-3f},
        {"nan", NAN},           {"NaN", NAN},
        {"-nan", NAN},          {"nan(123)", NAN},
        {"NAN(abc)", NAN},      {"inf", INFINITY},
        {"-Inf", -INFINITY},    {"+INF", INFINITY},
        {"infinity", INFINITY}, {"-InFiNiTy", -INFINITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ParamCfg cfg = cfgFrom(std::string(R"({"k": ")") + c.text + "\"}");
        const float got = cfg.select_single<float>("k", true, 7.0f);
        // A NaN never compares equal to anything, itself included, so those cases check isnan
        // instead.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(got)) << got;
        else
            EXPECT_EQ(got, c.value);
    }
    // A bare JSON number is read directly. A two-element array with the one-value requirement off
    // gives the default 7.
    EXPECT_EQ(cfgFrom(R"({"k": 0.5})").select_single<float>("k", true, 7.0f), 0.5f);
    EXPECT_EQ(cfgFrom(R"({"k": [1, 2]})").select_single<float>("k", false, 7.0f), 7.0f);
}

TEST(ParamCfgFloatDeathTest, RefusedTexts) {
    for (const char* text : {"abc", "1.5x", " 1", "in", "nan(", "infinit", ""}) {
        SCOPED_TRACE(text);
        const ParamCfg cfg = cfgFrom(std::string(R"({"k": ")") + text + "\"}");
        std::string escaped;
        // Among these texts only '(' is special in the death-test regex; the expected message is
        // the key, " -> ", the text and a colon.
        for (const char ch : std::string(text))
            escaped += ch == '(' ? std::string("\\(") : std::string(1, ch);
        EXPECT_DEATH(cfg.select_single<float>("k", true, 0.0f), "k -> " + escaped + ": ");
    }
    // With the one-value requirement on, two values fail the check, and the message lists the key
    // and then the values joined by ", ".
    const ParamCfg cfg = cfgFrom(R"({"k": [1, 2]})");
    EXPECT_DEATH(cfg.select_single<float>("k", true, 0.0f),
                 "Check failed: ! \\(exactOneValue && value.size\\(\\) != 1\\) k: 1, 2");
}
