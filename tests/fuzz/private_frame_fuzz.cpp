// Feeds arbitrary bytes to the private TCP frame parser, whole and as a byte
// stream cut into reads. The first byte picks the read size, so that frames
// split at every offset. A parsed frame must serialise back to the same bytes
// up to its CRC-16, which is not checked on receipt.
#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Server/AiPrivateFrameStream.h"
#include "Server/AiPrivateProtoHeader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FLAGS_minloglevel = google::GLOG_FATAL;  // the parser's error lines would drown the output
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 64;
    ++data;
    --size;

    // An exact-size copy, so that a read past the end lands outside the allocation.
    auto chunk = BufferRaw::make(reinterpret_cast<const char*>(data), size);
    AiPrivateProtoHeader h;
    if (const auto payload = h.parseFromString(chunk)) {
        AiPrivateProtoHeader again = h;
        const auto frame = again.serializeToString(payload->size() > 0 ? payload : nullptr);
        if (!frame || again.datalen != h.datalen) std::abort();
        const size_t checked = static_cast<size_t>(frame->size()) - (h.datalen > 0 ? 2 : 0);
        if (std::memcmp(frame->data(), data, checked) != 0) std::abort();
    }

    AiPrivateFrameStream stream;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        const bool intact = stream.feed(reinterpret_cast<const char*>(data) + at, n,
                                        [](const AiPrivateProtoHeader&, const Buffer::Ptr& payload) {
                                            if (!payload) std::abort();
                                        });
        if (!intact || stream.buffered() > AiPrivateProtoHeader::kMaxFrameSize) std::abort();
    }
    return 0;
}
