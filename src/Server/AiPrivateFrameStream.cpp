#include "Server/AiPrivateFrameStream.h"

#include <glog/logging.h>

#include <algorithm>

#include "kelo_core/LogLimit.h"

bool AiPrivateFrameStream::feed(const char* data, size_t len, const FrameHandler& onFrame) {
    buf_.insert(buf_.end(), data, data + len);
    for (;;) {
        size_t frameLen = 0;
        const auto scan = AiPrivateProtoHeader::scan(buf_.data() + start_, buffered(), &frameLen);
        if (scan == AiPrivateProtoHeader::Scan::NeedMore) break;
        if (scan == AiPrivateProtoHeader::Scan::NotAFrame) {
            LOG_LIMITED(ERROR) << "Parse Failed.";
            resync();
            continue;
        }
        AiPrivateProtoHeader header;
        const Buffer::Ptr payload = header.parseFrom(buf_.data() + start_, frameLen);
        start_ += frameLen;
        // scan() has checked everything parseFrom() checks.
        if (payload) onFrame(header, payload);
    }
    compact();
    return buffered() <= AiPrivateProtoHeader::kMaxFrameSize;
}

void AiPrivateFrameStream::resync() {
    const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(start_) + 1;
    const auto next = std::find(from, buf_.end(), static_cast<char>(AiPrivateProtoHeader::kSync));
    start_ = static_cast<size_t>(next - buf_.begin());
}

void AiPrivateFrameStream::compact() {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
    // What is kept is the start of one frame at most, but the vector's growth
    // can leave its capacity at up to twice that: give the excess back, so
    // that a connection pins no more than one maximum frame between reads.
    if (buf_.capacity() > AiPrivateProtoHeader::kMaxFrameSize) buf_.shrink_to_fit();
}
