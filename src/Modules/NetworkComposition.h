#pragma once

#include <cstdint>
#include <memory>

#include "Networks/CompositionRunner.h"

class MmzBlob;

struct CompositionTraits {
    static constexpr uint64_t kNetworkId = 2;
    static constexpr int64_t kBenchBase = 10010;
    static constexpr const char* kName = "NetworkComposition";
    static constexpr const char* kProduceInnerDesc = "Networks/NetworkComposition:88:produce_inner";
    static constexpr const char* kPostWorkDesc = "Networks/NetworkComposition:141:post_work";
    // A four-channel output's cell counts from this score on.
    static constexpr float kScoreThreshold = 0.1f;
    // As many bytes as one NV12 frame of 1920 x 1080 in this orientation.
    static const MmzBlob& workBuffer();
    // The landscape part detector over the whole of `image`.
    static DetectorResult detect_parts(const std::shared_ptr<ImageBase>& image);
};

using OuterTypeComposition = OuterTypeCompositionCall;
using InnerTypeComposition = InnerTypeCompositionCall;

// The composition network (landscape, network id 2).
class NetworkComposition : public CompositionRunner<CompositionTraits> {
public:
    using CompositionRunner::CompositionRunner;
};
