/*
 * Builds the hand-pose gesture tunables from a parameter store, one value per key prefixed with
 * HandposeTraceParam_, passing 0.0 as the default of each read. Two immutable sets exist, one per
 * orientation, each built once from that orientation's store and then shared; the parameterless
 * getter picks one by the frame reader's orientation.
 */
#include "Tasks/HandposeTraceParam.h"

#include <string>

#include "TaskFunc/ControllerFunc.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/ParamStore.h"

namespace {

double fetch(const ParamStore& store, const char* name) {
    // E.g. name Capacity reads the key HandposeTraceParam_Capacity.
    return store.fetch_single(std::string("HandposeTraceParam_") + name, 0.0);
}

}  // namespace

// Integer fields go through tunable_int, float fields are narrowed from double with static_cast.
HandposeTraceParam::HandposeTraceParam(const ParamStore& store)
    : Capacity(tunable_int(fetch(store, "Capacity"))),
      Dy_LrLimitFactor(static_cast<float>(fetch(store, "Dy_LrLimitFactor"))),
      Dy_UpLimitFactor(static_cast<float>(fetch(store, "Dy_UpLimitFactor"))),
      Dy_DownLimitFactor(static_cast<float>(fetch(store, "Dy_DownLimitFactor"))),
      Dy_AnalyzeSamples(tunable_int(fetch(store, "Dy_AnalyzeSamples"))),
      Dy_MinSamplesForDetected(tunable_int(fetch(store, "Dy_MinSamplesForDetected"))),
      Dy_MinSamplesForExited(tunable_int(fetch(store, "Dy_MinSamplesForExited"))),
      St_LrLimitFactor(static_cast<float>(fetch(store, "St_LrLimitFactor"))),
      St_UpLimitFactor(static_cast<float>(fetch(store, "St_UpLimitFactor"))),
      St_DownLimitFactor(static_cast<float>(fetch(store, "St_DownLimitFactor"))),
      St_AnalyzeSamples(tunable_int(fetch(store, "St_AnalyzeSamples"))),
      St_MinSamplesForDetected(tunable_int(fetch(store, "St_MinSamplesForDetected"))),
      St_MinSamplesForExited(tunable_int(fetch(store, "St_MinSamplesForExited"))),
      LedNumbers(tunable_int(fetch(store, "LedNumbers"))) {}

std::shared_ptr<const HandposeTraceParam> singleton_HandposeTraceParam(bool landscape) {
    // Function-local statics: both sets are built on the first call whatever orientation is asked,
    // and C++11 makes that initialization happen once even with concurrent callers.
    static const std::shared_ptr<const HandposeTraceParam> land =
        std::make_shared<const HandposeTraceParam>(*singleton_ParamStore(true));
    static const std::shared_ptr<const HandposeTraceParam> port =
        std::make_shared<const HandposeTraceParam>(*singleton_ParamStore(false));
    return landscape ? land : port;
}

std::shared_ptr<const HandposeTraceParam> singleton_HandposeTraceParam() {
    const auto reader = singleton_FrameReader();
    // Without a frame reader the landscape set is used.
    return singleton_HandposeTraceParam(reader ? reader->is_landscape() : true);
}
