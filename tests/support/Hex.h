#pragma once

#include <cstdio>
#include <string>

// Bytes written as "1e 00 c4" for readable failures.
inline std::string hexOf(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}
