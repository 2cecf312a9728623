// The pipeline's own cost per pass with tasks that do nothing: the frame
// handshake, the store's fetch and commit, the displayer hand-over and the
// telemetry sample. Each iteration announces one frame as the frame reader
// would and runs one pass of a two-task pipeline on it. The pipeline reads
// and writes what the class detector and re-identification tasks do, but its
// tasks are empty: the real ones need their networks, and their own cost is
// measured by their own benchmarks.
#include <benchmark/benchmark.h>

#include <memory>

#include "Pipelines/Pipeline.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"

namespace {

// A task that does nothing on every pass.
class EmptyTask : public TaskBase {
public:
    explicit EmptyTask(uint64_t type) : TaskBase(type) {}
};

void BM_PipelinePassWithEmptyTasks(benchmark::State& state) {
    singleton_EnumStore(DEPLOY_DIR "/config/common/enum.json", false, 0);
    const auto cfg = std::make_shared<ParamCfg>(
        produce_DatabaseJsonMem("{\"pipelineName\": \"PipeBench\", \"logTypeId\": 1, \"frameStep\": 1,"
                                " \"taskVec\": [\"ClassDetector\", \"ReID\"]}",
                                false, 0),
        "");
    const auto depend = std::make_shared<ResourceDepend>();
    const auto store = std::make_shared<FrameResourceStore>();
    Pipeline::Collaborators with;
    with.displayer = std::make_shared<Displayer>();
    with.store = store;
    with.produce = [](uint64_t id) { return std::make_shared<EmptyTask>(id); };
    Pipeline pipe(cfg, depend, with);
    int64_t fid = 0;
    for (auto _ : state) {
        store->prepare(fid, 7, 1, 2);
        store->commit(fid, 7);
        depend->update(fid, 7);
        pipe.run_once();
        ++fid;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipelinePassWithEmptyTasks);

}  // namespace
