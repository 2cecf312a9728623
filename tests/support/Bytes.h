#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace testsupport {

// A value's bytes as they lie in memory (little-endian here): request
// payloads as a peer writes them.
template <typename T>
std::string bytesOfValue(const T& v) {
    std::string s(sizeof(T), '\0');
    std::memcpy(&s[0], &v, sizeof(T));
    return s;
}
inline std::string f32(float v) {
    return bytesOfValue(v);
}
inline std::string i32(int32_t v) {
    return bytesOfValue(v);
}

}  // namespace testsupport
