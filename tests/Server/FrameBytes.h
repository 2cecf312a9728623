#pragma once

#include <cstdint>
#include <string>

#include "Server/AiPrivateProtoHeader.h"
#include "kelo_core/Buffer.h"

// Builds frames for the tests; `payload` empty means a header-only frame.
inline std::string frameBytes(uint8_t cmd, const std::string& payload, uint8_t msgType = 0, uint8_t seq = 7,
                              uint8_t version = 1) {
    AiPrivateProtoHeader h;
    h.version = version;
    h.msgType = msgType;
    h.seq = seq;
    h.CommandID = cmd;
    const Buffer::Ptr frame = h.serializeToString(payload.empty() ? nullptr : BufferRaw::make(payload));
    return frame->toString();
}
