/*
 * Defines the base runner's name lookup and the helpers that runners use for their construction
 * log, their input size and box projection.
 */
#include "Networks/NetworkRunner.h"

std::string NetworkRunnerTrivial::print() const {
    return singleton_EnumStore()->convert("NETWORK", networkType, "none");
}

namespace runner {

std::string resource_sets_text(uint64_t inputResources, uint64_t outputResources,
                               const std::string& netName) {
    const EnumBase& names = singleton_EnumStore()->get("RESOURCE");
    return "\ninput = " + names.print(inputResources, netName) +
           "\noutput = " + names.print(outputResources, netName);
}

std::pair<uint32_t, uint32_t> blob_dim(const NetworkWrapperBase& wrapper, int selector) {
    const KELO_MODEL_BLOB_INFO_S blob = singleton_NetworkDetail()->blob_get(selector, true, wrapper.name());
    // A shape of other than four entries is fatal; for a shape of {1, 256, 128, 3} the result is
    // (256, 128).
    CHECK(blob.u32ShapeVec.size() == 4) << wrapper.name() << ": blob " << blob.name << " is not NHWC";
    return {blob.u32ShapeVec[1], blob.u32ShapeVec[2]};
}

void project_onto(DetectorResult& result, const BoundBox<float>& roi) {
    for (auto& [type, boxes] : result) {
        // Boxes are changed in place, class by class.
        for (ScoredBBox<float>& b : boxes) b.box.project_onbox(roi, true);
    }
}

}  // namespace runner
