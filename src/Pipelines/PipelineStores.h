#pragma once

#include <memory>
#include <vector>

class PipelineWorker;

// The configured frame pipelines ("PipelineStores" in the configuration),
// made and started on the first call and kept for the life of the process.
const std::vector<std::shared_ptr<PipelineWorker>>& get_PipelineStores();
