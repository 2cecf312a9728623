// The detector tasks on frames of the frame store, with the bundled
// detectors reading the frames' annotated subjects.

#include <gtest/gtest.h>

#include "DetectorEnv.h"
#include "Modules/Module.h"
#include "Networks/DetectorRoisHistory.h"
#include "Tasks/TaskBase.h"
#include "Tasks/TaskClassDetector.h"
#include "Tasks/TaskPartDetector.h"
#include "kelo_core/Benchmark.h"
#include "kelo_util/FrameResources.h"

namespace {

// The timing probes of whole runs: landscape and portrait runners.
struct Detector {
    // Shown in the SCOPED_TRACE of each case.
    const char* name;
    // Passed to produceTask. The value 1 also selects the class detector module, and 2 the part
    // detector module, when the input sizes are read.
    uint64_t task;
    // Key of the frame's output map that the task writes its DetectorRois to. DetectorRoisHistory
    // is read under the same key.
    uint64_t output;
    // Benchmark ids whose counts are read before and after each run. The image's shape decides
    // which one of the two must grow by exactly one.
    int64_t landscapeProbe, portraitProbe;
    // Category under which the result must hold the scene's single box: 1 for the person, 1024 for
    // its face.
    uint64_t subjectType;
};
// Every test loops over all rows, so each detector runs through the same checks.
const Detector kDetectors[] = {
    {"class detector", 1, 8, 10004, 10079, 1},
    {"part detector", 2, 16, 10009, 10084, 1024},
};

// A person with a face.
std::vector<AnnotatedObject> scene() {
    AnnotatedObject person = subject(1, {0.10f, 0.15f, 0.40f, 0.95f});
    // The face box (x 0.20..0.28, y 0.20..0.32) lies inside the body box (x 0.10..0.40, y
    // 0.15..0.95).
    person.hasFace = true;
    person.face = {0.20f, 0.20f, 0.28f, 0.32f};
    return {person};
}

// A frame of the store holding `image` as its small image, with fresh
// outputs for the task.
CombFidMapResBaseRW frame(int64_t fid, const ImageBase::Ptr& image, uint64_t output) {
    auto store = singleton_FrameResourceStore();
    CombFidMapResBaseRW entry;
    entry.fid = fid;
    // A negative id is prepared under 0, while entry.fid keeps the negative value, so the task
    // itself sees -1. Input key 4 carries the image.
    entry.mapIn = store->prepare(fid < 0 ? 0 : fid, 4, 1, 1);
    convert<ResourceImage>(entry.mapIn.at(4), "test")->set_image(image);
    // Prepared under the detector's own output key, so written() reads the same slot the task
    // fills.
    entry.mapOut = store->prepare(fid < 0 ? 0 : fid, output, 1, 1);
    return entry;
}

const DetectorResult& written(const CombFidMapResBaseRW& entry, uint64_t output) {
    // Reads back what the task put in the slot prepared by frame(). That slot must hold a
    // DetectorRois.
    return std::dynamic_pointer_cast<DetectorRois>(entry.mapOut.at(output))->get();
}

class DetectorTaskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_deploy_config(); }
};

}  // namespace

TEST_F(DetectorTaskTest, ChoosesTheRunnerByTheImageShapeAndPublishes) {
    int64_t fid = 100;
    for (const Detector& d : kDetectors) {
        const auto module = d.task == 1 ? produce_class_detector_module() : nullptr;
        const auto partModule = d.task == 2 ? produce_part_detector_module() : nullptr;
        // The networks' input sizes as (height, width) pairs. The image below is built at exactly
        // these sizes, so its shape alone decides which runner is used.
        const auto landscape = module ? module->network->getImageDim() : partModule->network->getImageDim();
        const auto portrait =
            module ? module->networkVert->getImageDim() : partModule->networkVert->getImageDim();
        struct Shape {
            const char* name;
            std::pair<uint32_t, uint32_t> heightWidth;
            bool portrait;
        };
        for (const Shape& s : {Shape{"landscape", landscape, false}, Shape{"portrait", portrait, true}}) {
            SCOPED_TRACE(std::string(d.name) + ", " + s.name);
            // Guards the premise: the portrait network's input is narrower than it is tall, and
            // the landscape network's input is not.
            ASSERT_EQ(s.portrait, s.heightWidth.second < s.heightWidth.first);
            const auto image = annotated_image(int(s.heightWidth.second), int(s.heightWidth.first), scene());
            // Pre-increment gives every run a new frame id, so the history check below can
            // identify this run.
            const CombFidMapResBaseRW entry = frame(++fid, image, d.output);
            // Counts are taken before the run. For a landscape image the landscape probe must rise
            // from n to n+1, while the portrait probe stays at its value.
            const int64_t landscapeRuns = Benchmark::figures(d.landscapeProbe).count;
            const int64_t portraitRuns = Benchmark::figures(d.portraitProbe).count;
            TaskDependency depend;
            depend.id8resVec = {entry};
            depend.roi = {0, 0, 1, 1};
            produceTask(d.task)->run_once(depend);

            EXPECT_EQ(Benchmark::figures(d.landscapeProbe).count, landscapeRuns + (s.portrait ? 0 : 1));
            EXPECT_EQ(Benchmark::figures(d.portraitProbe).count, portraitRuns + (s.portrait ? 1 : 0));
            const DetectorResult& out = written(entry, d.output);
            ASSERT_EQ(out.count(d.subjectType), 1u);
            EXPECT_EQ(out.at(d.subjectType).size(), 1u);
            // The history holds the latest result published under this output key, stamped with
            // its frame id.
            const Fid8MapCate2Rois history = DetectorRoisHistory::Instance()->get(d.output);
            EXPECT_EQ(history.frameId, fid);
            EXPECT_EQ(history.result.at(d.subjectType).size(), 1u);
        }
    }
}

TEST_F(DetectorTaskTest, AFrameIdOfMinusOneChangesNothing) {
    for (const Detector& d : kDetectors) {
        SCOPED_TRACE(d.name);
        const auto task = produceTask(d.task);
        // The factory returns the same instance on each call, so disabling this task affects every
        // later lookup. That is why it is re-enabled right after the run.
        EXPECT_EQ(task, produceTask(d.task));
        const Fid8MapCate2Rois before = DetectorRoisHistory::Instance()->get(d.output);
        const CombFidMapResBaseRW entry = frame(-1, annotated_image(4, 4, scene()), d.output);
        TaskDependency depend;
        depend.id8resVec = {entry};
        depend.roi = {0, 0, 1, 1};
        task->enabled(false);
        // Runs with the task disabled and frame id -1; neither an output nor a new history frame
        // id may appear.
        task->run_once(depend);
        task->enabled(true);
        EXPECT_TRUE(written(entry, d.output).empty());
        EXPECT_EQ(DetectorRoisHistory::Instance()->get(d.output).frameId, before.frameId);
    }
}

TEST_F(DetectorTaskTest, AnEmptyDependencyIsFatal) {
    for (const Detector& d : kDetectors) {
        SCOPED_TRACE(d.name);
        // The parentheses are escaped because EXPECT_DEATH matches the message as a regular
        // expression.
        EXPECT_DEATH(produceTask(d.task)->run_once(TaskDependency()),
                     "Check failed: not depend.id8resVec.empty\\(\\) ");
    }
}
