/*
 * Supplies the landscape composition runner's work buffer and part detector, and instantiates the
 * shared runner template for them.
 */
#include "Modules/NetworkComposition.h"

#include "Modules/Module.h"
#include "Networks/CompositionRunnerImpl.h"

const MmzBlob& CompositionTraits::workBuffer() {
    // Made once, on first use: 1620 rows is 1080 x 1.5, the NV12 height for 1920 columns.
    static const MmzBlob buffer({1, 1620, 1920}, 16);
    return buffer;
}

DetectorResult CompositionTraits::detect_parts(const std::shared_ptr<ImageBase>& image) {
    // The part-detector module is fetched once and its landscape network is run on the full box
    // 0,0 to 1,1.
    static const auto module = produce_part_detector_module();
    return module->network->run_once(image, BoundBox<float>(0, 0, 1, 1));
}

template class CompositionRunner<CompositionTraits>;
