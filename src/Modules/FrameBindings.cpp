/*
 * Registers, for each of eight fixed detector and composition networks, the small-image size its
 * first input expects, so the frame reader can check frames against it.
 */
#include "Modules/FrameBindings.h"

#include <cstdint>

#include "Modules/NetworkComposition.h"
#include "Modules/NetworkCompositionVert.h"
#include "Networks/NetworkClassDetector.h"
#include "Networks/NetworkClassDetectorVert.h"
#include "Networks/NetworkPartDetector.h"
#include "Networks/NetworkPartDetectorVert.h"
#include "Networks/NetworkSBD.h"
#include "Networks/NetworkSBDVert.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/NetworkStore.h"

void require_frame_bindings(FrameReader& reader, const NetworkDetail& detail) {
    const uint64_t ids[] = {
        NetworkClassDetector::kNetworkId, NetworkClassDetectorVert::kNetworkId,
        NetworkPartDetector::kNetworkId,  NetworkPartDetectorVert::kNetworkId,
        NetworkSBD::kNetworkId,           NetworkSBDVert::kNetworkId,
        NetworkComposition::kNetworkId,   NetworkCompositionVert::kNetworkId,
    };
    for (const uint64_t id : ids) {
        const NetworkDetail::Net* net = detail.find(static_cast<int>(id));
        // A network missing from the catalogue, without inputs, or with a shape of fewer than
        // three entries is passed over silently: shape {1, 360, 640} hands 640 then 360 to the
        // reader, while {360, 640} registers nothing.
        if (!net || net->inputs.empty()) continue;
        // The binding compares entries 1 and 2 (height, width) of the shape.
        const auto& shape = net->inputs.front().u32ShapeVec;
        if (shape.size() < 3) continue;
        reader.require_small_image(net->name, shape[2], shape[1]);
    }
}
