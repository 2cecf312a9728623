#pragma once

#include <complex>
#include <cstdint>
#include <deque>
#include <string>

#include "Proto/DataShared.pb.h"
#include "kelo_core/BlobGeneral.h"
#include "kelo_core/BoundBox.h"

// Conversions between the program's types and the `datashared` messages.
// Every result is a plain protobuf encoding, readable by any implementation.

// The state kept across a reset of the service. Its users give the members
// their meaning; the defaults mark "nothing kept".
struct Residual {
    bool normal_exit = false;
    int32_t horizontal_not_vertical = -1;
    int32_t width = -1;
    int32_t height = -1;
    std::deque<int32_t> roi_vec_center_as_origin;
};

// Appends the box's corner form to `roi`.
void push(datashared::RoiInfo& info, const BoundBox<float>& box);
// Appends the point as x, then y, to `point`.
void push(datashared::RoiInfo& info, const std::complex<float>& point);
// The overlay type of a detector category (1 human, 2 cat, 4 dog, 8 horse,
// 1024 face, 2048 head, 4096 hand, 1 << 20 tracker class, 1 << 21 tracker
// object). Any other category is a caller bug and ends the process.
datashared::RoiInfo_RoiType convert_roi_cate(uint64_t category);

// Blobs travel as BlobFloat, BlobDouble, BlobS32 and BlobBytes. deserialize()
// is false, and leaves the blob untouched, when the bytes are no such message
// or their shape does not describe exactly the elements they carry.
std::string serialize(const BlobGeneral<float>& blob);
std::string serialize(const BlobGeneral<double>& blob);
std::string serialize(const BlobGeneral<int>& blob);
std::string serialize(const BlobGeneral<unsigned char>& blob);
bool deserialize(const std::string& bytes, BlobGeneral<float>& blob);
bool deserialize(const std::string& bytes, BlobGeneral<double>& blob);
bool deserialize(const std::string& bytes, BlobGeneral<int>& blob);
bool deserialize(const std::string& bytes, BlobGeneral<unsigned char>& blob);

std::string serialize(const Residual& residual);
// Resets `residual` to its defaults, then fills it from the bytes. Empty bytes
// are a valid message whose fields are all zero.
bool deserialize(const std::string& bytes, Residual& residual);
