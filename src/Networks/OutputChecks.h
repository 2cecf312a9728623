#pragma once

#include <string>

#include "kelo_util/NetworkStore.h"

namespace runner {

// What a decoding relies on of an int16 output blob: its cells (with their
// padding) fit its buffer. Checked once, at a runner's first decoding; a
// network catalogue that breaks it ends the process naming `desc`.
void check_int16_fits(const BlobSSCInt16& blob, const std::string& desc);

}  // namespace runner
