/*
 * Gives each detector type a handler that decodes its network's output blobs into a detector
 * result through a decoder built once. Each handler keeps its decoder in a function-local static.
 * The first call builds it, since C++ runs that initialisation only once even if first calls
 * overlap, and every later call goes straight to convert. buildDecoder reads three keys under the
 * handler's prefix from the process-wide configuration and joins the relative path to the root
 * path. It then loads that file into an in-memory JSON view and passes the view, with the layer
 * tables, to a DetectorHandler.
 */
#include "Networks/ParameterDetector.h"

#include <glog/logging.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "kelo_core/Helper.h"
#include "kelo_util/ParamCfg.h"

namespace {

using LayerNames = std::unordered_map<std::string, uint64_t>;
using LayerOutputs = std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>>;

// What differs between handlers: the two log texts, the configuration key prefix, and the
// layer-name and output tables.
struct DecoderConfig {
    const char* startText;
    const char* findText;
    const char* keyPrefix;
    LayerNames names;
    LayerOutputs outputs;
};

std::shared_ptr<DetectorHandler> buildDecoder(const DecoderConfig& config) {
    LOG(WARNING) << config.startText;
    const ParamCfg::Ptr cfg = singleton_ParamCfg();
    const std::string prefix = config.keyPrefix;
    const std::string relativePath = cfg->select_single(prefix + "/relativePath", true, "");
    const bool encrypt = cfg->select_single<bool>(prefix + "/encrypt", true, false);
    const int secretId = cfg->select_single<int>(prefix + "/secret_id", true, 0);
    // Plain concatenation: a root that ends in a slash gives a doubled one.
    const std::string filename = GlobalPathCfg::get(0) + "/" + relativePath;
    // The path is logged only after this check passes, so a missing file leaves just the start
    // text in the log before the process ends.
    CHECK(helper::path_exists(filename));
    LOG(WARNING) << config.findText << filename;
    const auto view = std::make_shared<DatabaseJsonMem>();
    view->load(filename, encrypt, secretId);
    return std::make_shared<DetectorHandler>(ParamCfg::Ptr(view), config.names, config.outputs);
}

// Shared by both class handlers (three layers) and both part handlers (four layers). The
// four-layer tables add feat4 at index 3 with the (256, 128) pair, which ffd_handler instead puts
// at index 0.
const LayerNames kThreeLayers = {{"feat1", 0}, {"feat2", 1}, {"feat3", 2}};
const LayerOutputs kThreeLayerOutputs = {{0, {64, 32}}, {1, {16, 8}}, {2, {4, 2}}};
const LayerNames kFourLayers = {{"feat1", 0}, {"feat2", 1}, {"feat3", 2}, {"feat4", 3}};
const LayerOutputs kFourLayerOutputs = {{0, {64, 32}}, {1, {16, 8}}, {2, {4, 2}}, {3, {256, 128}}};

}  // namespace

DetectorResult ffd_handler(const ResourceMap& resources, const BoundBox<float>& box) {
    static const std::shared_ptr<DetectorHandler> decoder =
        buildDecoder({"FFD ctor",
                      "find ffd param: ",
                      "paramFFD",
                      {{"feat4", 0}, {"feat3", 1}, {"feat2", 2}, {"feat1", 3}},
                      {{0, {256, 128}}, {1, {64, 32}}, {2, {16, 8}}, {3, {4, 2}}}});
    return decoder->convert(resources, box);
}

DetectorResult class_detector_landscape_handler(const ResourceMap& resources, const BoundBox<float>& box) {
    static const std::shared_ptr<DetectorHandler> decoder = buildDecoder(
        {"Class Detector (Landscape) ctor", "find class detector param: ", "paramClassDetectorHorizontal",
         kThreeLayers, kThreeLayerOutputs});
    return decoder->convert(resources, box);
}

DetectorResult class_detector_portrait_handler(const ResourceMap& resources, const BoundBox<float>& box) {
    static const std::shared_ptr<DetectorHandler> decoder = buildDecoder(
        {"Class Detector (Portrait) ctor", "find class detector param: ", "paramClassDetectorVertical",
         kThreeLayers, kThreeLayerOutputs});
    return decoder->convert(resources, box);
}

DetectorResult part_detector_landscape_handler(const ResourceMap& resources, const BoundBox<float>& box) {
    static const std::shared_ptr<DetectorHandler> decoder = buildDecoder(
        {"Part Detector (Landscape) ctor", "find part detector param: ", "paramPartDetectorHorizontal",
         kFourLayers, kFourLayerOutputs});
    return decoder->convert(resources, box);
}

DetectorResult part_detector_portrait_handler(const ResourceMap& resources, const BoundBox<float>& box) {
    static const std::shared_ptr<DetectorHandler> decoder = buildDecoder(
        {"Part Detector (Portrait) ctor", "find part detector param: ", "paramPartDetectorVertical",
         kFourLayers, kFourLayerOutputs});
    return decoder->convert(resources, box);
}
