/*
 * Supplies the portrait composition runner's work buffer and part detector, and instantiates the
 * shared runner template for them.
 */
#include "Modules/NetworkCompositionVert.h"

#include "Modules/Module.h"
#include "Networks/CompositionRunnerImpl.h"

const MmzBlob& CompositionVertTraits::workBuffer() {
    // Made once, on first use: 2880 rows is 1920 x 1.5, the portrait NV12 height for 1080 columns.
    static const MmzBlob buffer({1, 2880, 1080}, 16);
    return buffer;
}

DetectorResult CompositionVertTraits::detect_parts(const std::shared_ptr<ImageBase>& image) {
    // Fetched once; its portrait network covers the whole image.
    static const auto module = produce_part_detector_module();
    return module->networkVert->run_once(image, BoundBox<float>(0, 0, 1, 1));
}

template class CompositionRunner<CompositionVertTraits>;
