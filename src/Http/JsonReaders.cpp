/*
 * Implements the four JSON readers. Each one switches on the value's JSON type, writes the output
 * and answers true for the types it takes, and answers false without writing for the rest.
 */
#include "Http/JsonReaders.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "kelo_util/FromString.h"

namespace {

float nearestFloat(double value) {
    // Out of range the conversion is undefined; the text converter's answer
    // is the largest float of the sign.
    constexpr float kMax = std::numeric_limits<float>::max();
    // 1e39 gives 3.40282347e38, and -1e39 gives its negative.
    if (std::fabs(value) > kMax) return value < 0 ? -kMax : kMax;
    return static_cast<float>(value);
}

}  // namespace

bool getStringFromJson(const nlohmann::json& value, std::string* out) {
    if (!value.is_string()) return false;
    *out = value.get_ref<const std::string&>();
    return true;
}

bool getFloatFromJson(const nlohmann::json& value, float* out) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            *out = helper::fromString<float>(value.get_ref<const std::string&>());
            return true;
        // Integers beyond 2^24 may lose their low digits: 16777217 becomes 16777216 under the
        // usual round-to-nearest.
        case nlohmann::json::value_t::number_integer:
            *out = static_cast<float>(value.get<std::int64_t>());
            return true;
        case nlohmann::json::value_t::number_unsigned:
            *out = static_cast<float>(value.get<std::uint64_t>());
            return true;
        case nlohmann::json::value_t::number_float:
            *out = nearestFloat(value.get<double>());
            return true;
        default:
            return false;
    }
}

bool getIntFromJson(const nlohmann::json& value, int* out) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            *out = helper::fromString<int>(value.get_ref<const std::string&>());
            return true;
        // A negative integer reaches the cast as its 64-bit unsigned pattern, so -1 comes back as
        // -1.
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            // The low 32 bits, read as a signed int: 4294967297 gives 1.
            *out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
            return true;
        default:
            return false;
    }
}

// JSON numbers are refused: a 1 or 0 sent as a number answers false, and only JSON booleans and
// strings are taken.
bool getBoolFromJson(const nlohmann::json& value, bool* out) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            *out = helper::fromString<bool>(value.get_ref<const std::string&>());
            return true;
        case nlohmann::json::value_t::boolean:
            *out = value.get<bool>();
            return true;
        default:
            return false;
    }
}
