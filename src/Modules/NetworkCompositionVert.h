#pragma once

#include <cstdint>
#include <memory>

#include "Networks/CompositionRunner.h"

class MmzBlob;

struct CompositionVertTraits {
    static constexpr uint64_t kNetworkId = 5;
    static constexpr int64_t kBenchBase = 10085;
    static constexpr const char* kName = "NetworkCompositionVert";
    static constexpr const char* kProduceInnerDesc = "Networks/NetworkCompositionVert:88:produce_inner";
    static constexpr const char* kPostWorkDesc = "Networks/NetworkCompositionVert:141:post_work";
    // A four-channel output's cell counts from this score on.
    static constexpr float kScoreThreshold = 0.08f;
    // As many bytes as one NV12 frame of 1920 x 1080 in this orientation.
    static const MmzBlob& workBuffer();
    // The portrait part detector over the whole of `image`.
    static DetectorResult detect_parts(const std::shared_ptr<ImageBase>& image);
};

using OuterTypeCompositionVert = OuterTypeCompositionCall;
using InnerTypeCompositionVert = InnerTypeCompositionCall;

// The composition network (portrait, network id 5).
class NetworkCompositionVert : public CompositionRunner<CompositionVertTraits> {
public:
    using CompositionRunner::CompositionRunner;
};
