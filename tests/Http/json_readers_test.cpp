// The member readers over every JSON type: what each delivers, refuses, or
// raises for text that does not convert, and that a refusal or an error
// leaves the caller's value as it was.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "Http/JsonReaders.h"

namespace {

// What a reader did with a value: delivered (with the value as text),
// refused the JSON type, or raised the converter's error.
struct Outcome {
    enum Kind { Value, Refused, Error } kind;
    std::string text;  // the value delivered, or the error's text
    bool operator==(const Outcome& o) const { return kind == o.kind && text == o.text; }
};

Outcome value(const std::string& text) {
    return {Outcome::Value, text};
}
const Outcome kRefused{Outcome::Refused, ""};
Outcome error(const std::string& text) {
    return {Outcome::Error, "cannot convert " + text};
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    static const char* const kNames[] = {"value", "refused", "error"};
    return os << kNames[o.kind] << " " << o.text;
}

std::string show(int v) {
    return std::to_string(v);
}
std::string show(bool v) {
    return v ? "true" : "false";
}
std::string show(const std::string& v) {
    return v;
}
std::string show(float v) {
    std::ostringstream os;
    os.precision(9);
    os << v;
    return os.str();
}

// Runs `reader` on the JSON text `json` with an output holding `sentinel`;
// the output must still hold it unless the reader delivered.
template <typename T, typename Reader>
Outcome run(Reader reader, const std::string& json, const T& sentinel) {
    const nlohmann::json doc = nlohmann::json::parse(json);
    T out = sentinel;
    try {
        if (reader(doc, &out)) return value(show(out));
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(show(out), show(sentinel)) << json;
        return {Outcome::Error, e.what()};
    }
    EXPECT_EQ(show(out), show(sentinel)) << json;
    return kRefused;
}

struct Case {
    const char* json;
    Outcome want;
};

TEST(JsonReaders, IntTakesIntegersAndTextRefusesFloatingPoint) {
    const Case kCases[] = {
        {"5", value("5")},
        {"-5", value("-5")},
        // The low 32 bits, as a signed int.
        {"4294967297", value("1")},
        {"4294967295", value("-1")},
        {"-4294967297", value("-1")},
        {"18446744073709551615", value("-1")},
        {"5.0", kRefused},
        {"1e2", kRefused},
        {R"("5")", value("5")},
        {R"(" 5")", value("5")},
        {R"("5x")", value("5")},
        {R"("1.9")", value("1")},
        {R"("-")", value("0")},
        {R"("99999999999")", value("2147483647")},
        {R"("x5")", error("x5")},
        {R"("")", error("")},
        {R"("  ")", error("  ")},
        {"true", kRefused},
        {"null", kRefused},
        {"[5]", kRefused},
        {R"({"v":5})", kRefused},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(run<int>(getIntFromJson, c.json, 77), c.want);
    }
}

TEST(JsonReaders, FloatTakesNumbersAndText) {
    const std::string kMax = show(std::numeric_limits<float>::max());
    const Case kCases[] = {
        {"1", value("1")},
        {"-3", value("-3")},
        {"0.1", value(show(0.1f))},
        {"16777217", value("16777216")},  // the nearest float
        {"18446744073709551615", value(show(1.8446744e19f))},
        // Beyond the float range: the largest float of the sign, as text gives it.
        {"1e39", value(kMax)},
        {"-1e300", value("-" + kMax)},
        {"1e-50", value("0")},
        {R"("2.5")", value("2.5")},
        {R"("1e3")", value("1000")},
        {R"("2.5kg")", value("2.5")},
        {R"("1e39")", value(kMax)},
        {R"("kg")", error("kg")},
        {R"("")", error("")},
        {"false", kRefused},
        {"null", kRefused},
        {"[1.5]", kRefused},
        {"{}", kRefused},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(run<float>(getFloatFromJson, c.json, 7.5f), c.want);
    }
}

TEST(JsonReaders, BoolTakesBooleansAndDigitTextButNoNumbers) {
    const Case kCases[] = {
        {"true", value("true")},
        {"false", value("false")},
        {"1", kRefused},
        {"0", kRefused},
        {"1.0", kRefused},
        {R"("1")", value("true")},
        {R"("0")", value("false")},
        {R"("+01")", value("true")},
        {R"("-0")", value("false")},
        {R"("true")", error("true")},
        {R"("2")", error("2")},
        {R"("")", error("")},
        {"null", kRefused},
        {"[true]", kRefused},
        {"{}", kRefused},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        // Both sentinels: a delivery must not merely keep the old value.
        EXPECT_EQ(run<bool>(getBoolFromJson, c.json, false), c.want);
        EXPECT_EQ(run<bool>(getBoolFromJson, c.json, true), c.want);
    }
}

TEST(JsonReaders, StringTakesStringsOnly) {
    const Case kCases[] = {
        {R"("abc")", value("abc")}, {R"("")", value("")}, {R"("Zo\u00eb")", value("Zoë")}, {"5", kRefused},
        {"true", kRefused},         {"null", kRefused},   {R"(["abc"])", kRefused},        {"{}", kRefused},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(run<std::string>(getStringFromJson, c.json, std::string("untouched")), c.want);
    }
}

}  // namespace
