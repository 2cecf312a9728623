#include "Pipelines/PipelineStores.h"

#include <glog/logging.h>

#include "kelo_util/ParamCfg.h"

namespace {

std::vector<std::shared_ptr<PipelineWorker>> makePipelines() {
    const auto names = singleton_ParamCfg()->select_multi_local("PipelineStores", false, {});
    // The pipeline workers arrive with the tasks; until then a configured
    // pipeline is reported, not run.
    for (const auto& name : names) LOG(ERROR) << "pipeline " << name << " is not available in this build";
    return {};
}

}  // namespace

const std::vector<std::shared_ptr<PipelineWorker>>& get_PipelineStores() {
    static const std::vector<std::shared_ptr<PipelineWorker>> pipelines = makePipelines();
    return pipelines;
}
