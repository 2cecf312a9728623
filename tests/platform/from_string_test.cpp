// Text to int, float and bool as the HTTP views' member readers convert it.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "kelo_util/FromString.h"

namespace {

// The value, or nullopt when the converter refused with its own error text.
template <typename T>
std::optional<T> convert(const std::string& text) {
    try {
        return helper::fromString<T>(text);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot convert " + text);
        return std::nullopt;
    }
}

TEST(FromString, IntReadsTheLeadingNumber) {
    struct Case {
        const char* text;
        std::optional<int> want;
    };
    const Case kCases[] = {
        {"5", 5},
        {"-5", -5},
        {" 5", 5},
        {"\t+7", 7},
        {"5x", 5},
        {"12 ", 12},
        {"1.9", 1},
        {"0x10", 0},
        // A sign alone reaches the end of the text with nothing read: 0.
        {"-", 0},
        {"+", 0},
        // Beyond the range at the end of the text: the largest of its sign.
        {"99999999999", std::numeric_limits<int>::max()},
        {"-99999999999", std::numeric_limits<int>::min()},
        // Beyond the range with text after it: the text decides.
        {"99999999999x", std::nullopt},
        {"x5", std::nullopt},
        {"abc", std::nullopt},
        {"- 5", std::nullopt},
        // Nothing to read at all.
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(convert<int>(c.text), c.want);
    }
}

TEST(FromString, FloatReadsDecimalAndExponentForms) {
    constexpr float kMax = std::numeric_limits<float>::max();
    struct Case {
        const char* text;
        std::optional<float> want;
    };
    const Case kCases[] = {
        {"2.5", 2.5f},      {"1e3", 1000.0f},      {"-0.25", -0.25f},     {" .5", 0.5f},
        {"2.5kg", 2.5f},    {"0.1", 0.1f},         {"1e39", kMax},        {"-1e39", -kMax},
        {"-", 0.0f},        {"kg", std::nullopt},  {"nan", std::nullopt}, {"inf", std::nullopt},
        {"", std::nullopt}, {" \n", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(convert<float>(c.text), c.want);
    }
}

TEST(FromString, BoolTakesTheConfigurationsDigits) {
    struct Case {
        const char* text;
        std::optional<bool> want;
    };
    const Case kCases[] = {
        {"1", true},          {"0", false},         {"+1", true},           {"-0", false},
        {"001", true},        {"+01", true},        {"00", false},          {"-1", std::nullopt},
        {"2", std::nullopt},  {"10", std::nullopt}, {"true", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"1x", std::nullopt}, {"", std::nullopt},     {"+", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(convert<bool>(c.text), c.want);
    }
}

}  // namespace
