/*
 * Loads the re-identification tunables from the landscape and portrait parameter stores and hands
 * out the set that matches an orientation.
 */
#include "TaskFunc/ReidArgs.h"

#include "kelo_util/FrameReader.h"
#include "kelo_util/ParamStore.h"

namespace {

std::shared_ptr<const ReidArgs> read(bool landscape) {
    const auto store = singleton_ParamStore(landscape);
    auto args = std::make_shared<ReidArgs>();
    // Without a store, every field keeps its default of zero or false.
    if (!store) return args;
    const auto get = [&](const char* key) {
        return store->fetch_single(std::string("ReIDUpdater_") + key, 0.0);
    };
    // The number is truncated first, so 0.9 gives 0 and leaves retrieval disabled.
    args->Retrieval_Enable = static_cast<int>(get("Retrieval_Enable")) > 0;
    args->Merge_Interval = static_cast<int>(get("Merge_Interval"));
    args->MinIOU4StartCorrect = static_cast<float>(get("MinIOU4StartCorrect"));
    args->MinIOU4CrossPersonCount = static_cast<float>(get("MinIOU4CrossPersonCount"));
    args->UpdateMinGap = static_cast<float>(get("UpdateMinGap"));
    args->RetrievalMaxGap = static_cast<float>(get("RetrievalMaxGap"));
    args->UpdateTmplGroupGap = static_cast<float>(get("UpdateTmplGroupGap"));
    args->UpdateModelAlpha = static_cast<float>(get("UpdateModelAlpha"));
    args->UpdateModelMinIOU4Det = static_cast<float>(get("UpdateModelMinIOU4Det"));
    return args;
}

}  // namespace

std::shared_ptr<const ReidArgs> singleton_ReidArgs(bool landscape) {
    static const std::shared_ptr<const ReidArgs> landscapeArgs = read(true);
    static const std::shared_ptr<const ReidArgs> portraitArgs = read(false);
    return landscape ? landscapeArgs : portraitArgs;
}

std::shared_ptr<const ReidArgs> singleton_ReidArgs() {
    // The frame reader is asked on each call, so a change of orientation switches sets at once.
    return singleton_ReidArgs(singleton_FrameReader()->is_landscape());
}
