#pragma once

// The readers of a request member's value, one per target type. Each takes
// the member's JSON value (the caller has found the member) and returns true
// once it wrote the output, false for a JSON type it refuses; the output is
// then untouched. Every reader also takes a JSON string holding the value as
// text, converted by helper::fromString, whose std::runtime_error ("cannot
// convert " + text) passes to the caller, the output again untouched.
//
//   JSON value       string   float                 int               bool
//   string           as is    text                  text              text
//   boolean          -        -                     -                 the value
//   integer          -        nearest float         low 32 bits       -
//   floating point   -        nearest float (*)     -                 -
//   null, object, array: refused by all
//
// (*) a number beyond the float range gives the largest float of its sign,
// as the text "1e39" does.
#include <nlohmann/json.hpp>
#include <string>

bool getStringFromJson(const nlohmann::json& value, std::string* out);
bool getFloatFromJson(const nlohmann::json& value, float* out);
bool getIntFromJson(const nlohmann::json& value, int* out);
bool getBoolFromJson(const nlohmann::json& value, bool* out);
