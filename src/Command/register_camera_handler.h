#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelo_core/Buffer.h"
#include "kelo_util/DetectorHandler.h"

class Camera;

// Registers the camera-private commands of command set 4 (448-466, 475-477):
// the camera's status, zoom and view records, pushed (448, 463, 465) or
// answering the service's queries (449, 462, 464), which are stored in
// `camera`; the camera's requests to the service (factory reset 450, AI
// switches 451, the service's orientation 475, frame analysis 476, the manual
// zoom ratio 477); and the checkers of the acknowledges of the service's
// other camera commands. Called by the camera's constructor.
void register_camera_handler(Camera* camera);

// ---- frame analysis (476) ----
//
// The camera hands one of its frame buffers over by physical address; the
// service maps it in place (MI_SYS_Mmap, kelo_core/MiSys.h), and a job on the
// worker pool runs the face detector on it and answers the faces, each as 28
// bytes: box x0, y0, x1, y1, score, distance, distance score (f32). The
// mapping lives until the job ends. Refusals: a sender other than the
// camera, or more than kMaxFramesInFlight frames in analysis, code 12; a
// record that breaks its conditions (below), 11; a frame that cannot be
// mapped, or does not fit the face detector's input, 12.

constexpr size_t kFrameRecordSize = 496;
constexpr int kMaxFramesInFlight = 8;

// The fields of the camera SDK's buffer record that are read (little-endian
// at the offsets given; all other bytes are ignored). The record must be a
// frame (1) of semi-planar YUV 4:2:0 (11), with equal strides, the chroma
// plane right after `height` luma rows, 1 <= width <= stride, even width and
// height, and at most 4 GiB to map.
struct FrameBufferRecord {
    uint32_t bufType = 0;      // offset 16
    uint32_t pixelFormat = 0;  // 36
    uint16_t width = 0;        // 56
    uint16_t height = 0;       // 58
    uint64_t phyAddr[2] = {};  // 72, 80: luma, chroma
    uint32_t stride[2] = {};   // 96, 100: luma, chroma

    // False when `payload` is shorter than kFrameRecordSize.
    static bool parse(std::string_view payload, FrameBufferRecord& out);
    // kFrameRecordSize bytes, zero but for the fields.
    std::string serialize() const;
};

// What a frame of `height` luma rows, `stride` bytes apart, maps: its rows
// (luma and chroma, (3 x height) / 2), the bytes mapped ((3 x stride x
// height) / 2) and the bytes its rows address (stride x rows, never more).
struct FrameGeometry {
    uint64_t rows = 0;
    uint64_t phyCapacity = 0;
    uint64_t capacity = 0;
};
FrameGeometry frame_geometry(uint32_t height, uint32_t stride);

// The answer payload of the faces (type 0x400) of a detector result, in the
// detector's order; a buffer of 0 bytes when there are none.
Buffer::Ptr face_answer(const DetectorResult& result);

// Frames mapped and not yet released by their job.
int frames_in_analysis();
