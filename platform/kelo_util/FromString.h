#pragma once

#include <string>

namespace helper {

// A value of type T read from text. Instantiated for int, float and bool;
// every failure raises std::runtime_error("cannot convert " + text).
//
// int and float: leading white space is skipped, then an optional sign and
// the number are read, and the reading stops at the first character that
// cannot continue the number; what follows it is ignored ("12abc" and
// "1.9" give 12 and 1 as int, "2.5kg" gives 2.5). A sign alone gives 0. A
// number beyond the type's range that ends the text gives the type's
// largest value of its sign. Refused: text whose first character after
// white space cannot start a number, and text that is empty or white space
// only (there is no value to give).
//
// bool: the configuration's rule: "0" or "1", with an optional sign and
// leading zeros ("+01", "-0", "001"); nothing else, not even white space.
template <typename T>
T fromString(const std::string& text);

template <>
int fromString<int>(const std::string& text);
template <>
float fromString<float>(const std::string& text);
template <>
bool fromString<bool>(const std::string& text);

}  // namespace helper
