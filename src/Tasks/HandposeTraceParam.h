#pragma once

#include <cstdint>
#include <memory>

class ParamStore;

// The gesture tunables of one orientation. Each field is named after its
// parameter key without the prefix "HandposeTraceParam_"; integer fields hold
// the stored number truncated toward zero. Windows and thresholds count
// processed frames of the hand-pose pipeline.
struct HandposeTraceParam {
    // Reads the fourteen keys from `store` in field order (a missing key reads as 0).
    explicit HandposeTraceParam(const ParamStore& store);
    HandposeTraceParam() = default;

    int32_t Capacity = 0;                  // snapshots a trace keeps, >= 1
    float Dy_LrLimitFactor = 0;            // half-width of the dynamic area, face widths
    float Dy_UpLimitFactor = 0;            // dynamic area above the face centre, face heights
    float Dy_DownLimitFactor = 0;          // dynamic area below the face centre, face heights
    int32_t Dy_AnalyzeSamples = 0;         // newest snapshots that vote for the dynamic type
    int32_t Dy_MinSamplesForDetected = 0;  // votes that detect a dynamic gesture
    int32_t Dy_MinSamplesForExited = 0;    // votes at or below which it ends
    float St_LrLimitFactor = 0;            // half-width of the static area, face widths
    float St_UpLimitFactor = 0;            // static area above the face centre, face heights
    float St_DownLimitFactor = 0;          // static area below the face centre, face heights
    int32_t St_AnalyzeSamples = 0;         // newest snapshots that vote for the static type
    int32_t St_MinSamplesForDetected = 0;  // votes that detect a static gesture
    int32_t St_MinSamplesForExited = 0;    // votes at or below which it ends
    int32_t LedNumbers = 0;                // progress steps the camera shows, >= 1
};

// The record of the landscape (true) or portrait store, each built once on
// first use and kept.
std::shared_ptr<const HandposeTraceParam> singleton_HandposeTraceParam(bool landscape);
// The record of the frame reader's orientation at the time of the call.
std::shared_ptr<const HandposeTraceParam> singleton_HandposeTraceParam();
