#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "Server/AiPrivateProtoHeader.h"
#include "kelo_core/Buffer.h"

// Cuts whole frames out of one connection's byte stream: a frame may come in
// pieces over several reads, and one read may hold several frames. A byte
// that cannot start a frame (wrong start byte, or a header whose datalen or
// CRC-8 is wrong) is dropped with the bytes up to the next start byte, and
// reading resumes there.
class AiPrivateFrameStream {
public:
    using FrameHandler = std::function<void(const AiPrivateProtoHeader&, const Buffer::Ptr& payload)>;

    // Takes `len` more bytes and calls `onFrame` for each frame they complete,
    // in order. False when the stream is beyond repair (the kept bytes pass
    // one maximum frame without yielding one); the connection should close.
    bool feed(const char* data, size_t len, const FrameHandler& onFrame);

    // Bytes kept for a frame not yet complete: less than one maximum frame
    // after every feed() that returned true, and so is the memory held for them.
    size_t buffered() const { return buf_.size() - start_; }
    size_t capacity() const { return buf_.capacity(); }

private:
    // Drops the bad start byte and everything up to the next 0xAA.
    void resync();
    void compact();

    std::vector<char> buf_;
    size_t start_ = 0;  // first byte not yet consumed
};
