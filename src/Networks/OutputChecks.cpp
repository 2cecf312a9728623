/*
 * Ends the process, naming `desc`, unless an int16 output blob has four dimensions, cells no
 * smaller than their packed size, and all its cells within its buffer's byte size.
 */
#include "Networks/OutputChecks.h"

#include <glog/logging.h>

namespace runner {

void check_int16_fits(const BlobSSCInt16& blob, const std::string& desc) {
    const KELO_MODEL_BLOB_INFO_S& info = blob.info();
    const size_t cell = info.cell_bytes();
    const size_t bytes = size_t(info.cells()) * cell;
    CHECK(info.u32ShapeVec.size() == 4 && cell >= info.packed_cell_bytes() && bytes <= info.u32BufSize)
        << desc << ": output " << info.name << " of " << info.cells() << " cells of " << cell
        << " bytes does not fit its buffer of " << info.u32BufSize << " bytes";
}

}  // namespace runner
