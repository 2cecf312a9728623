#pragma once

#include <cstddef>
#include <cstdint>

#include "kelo_core/Buffer.h"

// The header of one frame of the private TCP protocol. Requests, answers and
// the face-feature push travel as frames; the per-frame result and the target
// list are pushed bare, without one.
//
// Frame on the wire (n = payload length, numbers little-endian):
//
//   offset  size  content
//   0       1     sync, always 0xAA
//   1       1     version
//   2       1     msgType: 0 request wanting an answer, 1 push, 2 answer
//   3       2     datalen: n + 2, or 0 for a frame without payload
//   5       1     seq
//   6       1     CommandID
//   7       1     CRC-8 of bytes 0..6
//   8       n     payload (n >= 1)
//   8 + n   2     CRC-16 of the payload only, low byte first
//
// So a frame is 8 bytes without payload and n + 10 with one, and datalen is
// never 1 or 2. The CRC-16 is written but not checked on receipt: clients in
// the field may not fill it in.
struct AiPrivateProtoHeader {
    // The offsets of the table above.
    static constexpr size_t kOffsetVersion = 1;
    static constexpr size_t kOffsetMsgType = 2;
    static constexpr size_t kOffsetDatalen = 3;
    static constexpr size_t kOffsetSeq = 5;
    static constexpr size_t kOffsetCommandID = 6;
    static constexpr size_t kOffsetCrc8 = 7;
    static constexpr size_t kHeaderSize = 8;

    // The values of msgType.
    static constexpr uint8_t kRequest = 0;
    static constexpr uint8_t kPush = 1;
    static constexpr uint8_t kAnswer = 2;

    static constexpr size_t kMaxFrameSize = kHeaderSize + 0xFFFF;
    static constexpr size_t kMaxPayloadSize = 0xFFFF - 2;
    static constexpr uint8_t kSync = 0xAA;

    uint8_t sync = kSync;
    uint8_t version = 1;
    uint8_t msgType = 0;
    uint16_t datalen = 0;
    uint8_t seq = 0;
    uint8_t CommandID = 0;

    // The frame of this header and `pBuf` (null: a header-only frame). Sets
    // datalen first. An empty, non-null payload is a caller bug and ends the
    // process; a payload above kMaxPayloadSize gets an ERROR line and null.
    Buffer::Ptr serializeToString(Buffer::Ptr pBuf);

    // The payload of the frame at the start of `chunk`, or null when it holds
    // none (bytes past the frame are ignored). A frame without payload gives
    // an empty buffer. On success the header fields are taken from the wire;
    // on failure the record is left as it was.
    Buffer::Ptr parseFromString(const Buffer::Ptr& chunk);
    Buffer::Ptr parseFrom(const char* data, size_t len);

    // How the start of a byte stream looks to a receiver.
    enum class Scan {
        NeedMore,   // could still become a frame
        NotAFrame,  // the first byte cannot start a frame
        Frame,      // a whole frame of *frameLen bytes, header checked
    };
    // Judges the bytes at `data` as early as they allow: a bad start byte,
    // datalen or CRC-8 is known from the 8 header bytes alone. Logs the same
    // errors as parseFromString for a bad datalen or CRC-8.
    static Scan scan(const char* data, size_t len, size_t* frameLen);
};
