#include "kelo_util/FromString.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace helper {
namespace {

[[noreturn]] void refuse(const std::string& text) {
    throw std::runtime_error("cannot convert " + text);
}

bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The stream's own extraction. It also fails for a number beyond the range
// (storing the largest value of its sign) and for a sign with no digits
// (storing 0); both are taken when the text ends there, so only text left
// behind the failure refuses.
template <typename T>
T extract(const std::string& text) {
    if (blank(text)) refuse(text);
    std::stringstream stream(text, std::ios::in | std::ios::out);
    T value{};
    stream >> value;
    if (stream.good() || stream.eof()) return value;
    refuse(text);
}

}  // namespace

template <>
int fromString<int>(const std::string& text) {
    return extract<int>(text);
}

template <>
float fromString<float>(const std::string& text) {
    return extract<float>(text);
}

template <>
bool fromString<bool>(const std::string& text) {
    try {
        return boost::lexical_cast<bool>(text);
    } catch (const boost::bad_lexical_cast&) {
        refuse(text);
    }
}

}  // namespace helper
