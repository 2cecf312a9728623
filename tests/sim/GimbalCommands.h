#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "kelo_core/LittleEndian.h"
#include "sim/SimPacket.h"

// Gimbal command packets as the service builds them, for the tests of the
// simulated gimbal.
namespace devsim::gimbaltest {

// What the service's callers pass to leave an axis alone; an int16 field
// carries it as 0x8000.
constexpr double kLeave = 1000;

// int16 fields in hundredths.
inline std::string hundredths(std::initializer_list<double> values) {
    std::string out;
    for (double v : values) {
        le::append16(
            out, v == kLeave ? 0x8000 : static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 100))));
    }
    return out;
}

// u16 fields, such as times in milliseconds.
inline std::string u16s(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) le::append16(out, static_cast<uint16_t>(v));
    return out;
}

inline std::string i32s(std::initializer_list<int32_t> values) {
    std::string out;
    for (int32_t v : values) le::append32(out, static_cast<uint32_t>(v));
    return out;
}

inline SimPacket gimbalCommand(int cmdid, std::string payload, int pktType = kNon, uint16_t seq = 0) {
    SimPacket p;
    p.pktType = pktType;
    p.sender = kDevAi;
    p.receiver = kDevGimbal;
    p.cmdset = 3;
    p.cmdid = cmdid;
    p.seq = seq;
    p.payload = std::move(payload);
    if (!p.payload.empty()) p.pldType = kPayloadBinary;
    return p;
}

}  // namespace devsim::gimbaltest
