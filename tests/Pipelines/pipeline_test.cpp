// A task pipeline built from its configuration: the order and union checks
// of its tasks, and its passes over frames announced by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "DetectorEnv.h"
#include "Modules/Module.h"
#include "Pipelines/Pipeline.h"
#include "Pipelines/PipelineStores.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/Logging.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

#include "PipelineSupport.h"

namespace {

// A log type id different from the reader test's 4712, so the two suites' telemetry samples stay
// apart.
constexpr int kLogTypeId = 4711;

// Builds a pipeline section in which `tasks` goes unquoted into the JSON array, so callers pass
// names already quoted. For example, section("\"Mix\"", 0) yields "frameStep": 0 and "taskVec":
// ["Mix"].
std::string section(const std::string& tasks, int frameStep = 1) {
    return "{\"pipelineName\": \"PipeUnderTest\", \"logTypeId\": " + std::to_string(kLogTypeId) +
           ", \"frameStep\": " + std::to_string(frameStep) + ", \"taskVec\": [" + tasks + "]}";
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The class detector task runs the bundled detector on the small image.
        use_deploy_config();
        loadBundledEnums();
    }

    // Fills in the fixture's displayer and store only where the caller left them null, so a test
    // can set just `produce` and keep the rest.
    Pipeline::Ptr make(const std::string& tasks, int frameStep = 1, Pipeline::Collaborators with = {}) {
        if (!with.displayer) with.displayer = displayer;
        if (!with.store) with.store = store;
        return std::make_shared<Pipeline>(configFrom(section(tasks, frameStep)), depend, std::move(with));
    }
    // What the frame reader does for a frame: its three resources, committed and announced.
    void announce(int64_t fid) {
        // The small image at resource 4 is sized to the detector's input, and `getImageDim`
        // returns height then width. The frame is committed before it is announced, so a woken
        // pipeline always finds it in the store.
        const auto resources = store->prepare(fid, 7, 1, 2);
        const auto [h, w] = produce_class_detector_module()->network->getImageDim();
        convert<ResourceImage>(resources.at(4), "announce")->set_image(annotated_image(int(w), int(h), {}));
        store->commit(fid, 7);
        depend->update(fid, 7);
    }

    std::shared_ptr<ResourceDepend> depend = std::make_shared<ResourceDepend>();
    FrameResourceStore::Ptr store = std::make_shared<FrameResourceStore>();
    std::shared_ptr<RecordingDisplayer> displayer = std::make_shared<RecordingDisplayer>();
};

// `resource_in` and `resource_out` are the unions taken over all tasks of the pipeline. For
// example, ClassDetector then ReID reads 4 and writes 8, while an empty name with Mix needs
// nothing and makes nothing.
TEST_F(PipelineTest, UnionsOfTasksInOrder) {
    struct Case {
        const char* tasks;
        uint64_t in, out;
    };
    const Case cases[] = {
        {"\"PartDetector\", \"Face\", \"HandPose\"", 6, 80},
        {"\"ClassDetector\", \"ReID\"", 4, 8},
        {"\"Tracker\", \"Controller\", \"Message\"", 7, 32},
        {"\"\", \"Mix\"", 0, 0},
    };
    for (const Case& c : cases) {
        const auto pipe = make(c.tasks);
        EXPECT_EQ(pipe->resource_in(), c.in) << c.tasks;
        EXPECT_EQ(pipe->resource_out(), c.out) << c.tasks;
    }
}

TEST_F(PipelineTest, ConfigurationFaultsAreFatal) {
    // The threadsafe death-test style re-runs the test binary for each death check. Each faulty
    // construction then dies in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::string tasks;
        int frameStep;
        std::string fatal;
    };
    // The expected messages are matched as regular expressions, which is why the parentheses in
    // the duplicate-task case are escaped.
    const Case cases[] = {
        {"reader before writer", "\"Face\", \"PartDetector\"", 1,
         "pairOut.first < pairIn.first "
         "PART_DETECTOR_ROIS作为输入最早出现在Face,作为输出最早出现在PartDetector,"
         "但是Face排在PartDetector前面"},
        {"a task twice", "\"ClassDetector\", \"ClassDetector\"", 1,
         "taskSet_.find\\(task\\) == taskSet_.end\\(\\) PipeUnderTest: 出现了相同的任务ClassDetector"},
        {"the frame reader listed", "\"FrameReader\"", 1, "find frame reader."},
        {"frame step 0", "\"Mix\"", 0, "Check failed: frameStep_ >= 1"},
        {"unknown task name", "\"Juggler\"", 1, "unknown task Juggler"},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(make(c.tasks, c.frameStep), c.fatal) << c.name;
    }
}

TEST_F(PipelineTest, PassRunsOnNewestFrameCommitsAnnouncesAndPushes) {
    const auto pipe = make("\"ClassDetector\", \"ReID\"");
    // Two frames are announced before the pass, and it must take the newest one, frame 1, not
    // frame 0.
    announce(0);
    announce(1);
    pipe->run_once();
    EXPECT_EQ(pipe->last_fid(), 1);
    // Committed: a pipeline reading resource 8 finds it on frame 1.
    EXPECT_EQ(store
                  ->fetch_byunion(
                      8, 0, [](int64_t fid) { return fid == 1; }, 0)
                  .fid,
              1);
    ASSERT_EQ(displayer->maps().size(), 1u);
    EXPECT_EQ(displayer->maps()[0].count(8), 1u);
    LogServer::Sample sample;
    EXPECT_TRUE(singleton_LogServer()->latest(kLogTypeId, sample));
}

TEST_F(PipelineTest, FrameStepSkipsFramesTooCloseToTheLast) {
    // With frameStep 3 after frame 10, frames 11 and 12 are less than three ahead and are passed
    // over. Frame 13 is exactly three ahead and ends the wait.
    const auto pipe = make("\"ClassDetector\"", 3);
    announce(10);
    pipe->run_once();
    ASSERT_EQ(pipe->last_fid(), 10);
    announce(11);
    announce(12);
    auto pass = std::async(std::launch::async, [&] { pipe->run_once(); });
    // Waiting with frames 11 and 12 at hand: the pipelines are idle.
    ASSERT_TRUE(eventually([&] { return depend->idle(); }));
    EXPECT_EQ(pipe->last_fid(), 10);
    announce(13);
    ASSERT_EQ(pass.wait_for(testsupport::scaled(std::chrono::seconds(1))), std::future_status::ready);
    EXPECT_EQ(pipe->last_fid(), 13);
}

// A task that throws stands for one that finds a resource missing.
class ThrowingTask : public TaskBase {
public:
    ThrowingTask() : TaskBase(1) {}
    void run_once(const TaskDependency&) override { throw std::out_of_range("resource 4 missing"); }
};

TEST_F(PipelineTest, ATaskThatThrowsCostsItsFrameNotTheService) {
    Pipeline::Collaborators with;
    // The `produce` override replaces each configured task with a ThrowingTask.
    with.produce = [](uint64_t) { return std::make_shared<ThrowingTask>(); };
    const auto pipe = make("\"ClassDetector\"", 1, with);
    LogCapture log;
    announce(0);
    pipe->run_once();
    // The failure is logged once, with the pipeline name, the frame and the exception text. The
    // frame is then neither pushed to the displayer nor committed.
    EXPECT_EQ(
        log.find("PipeUnderTest: a task failed on frame 0: resource 4 missing", google::GLOG_ERROR).size(),
        1u);
    EXPECT_TRUE(displayer->maps().empty());
    // A fetch with a null filter finds no frame, which shows as a negative fid.
    EXPECT_LT(store->fetch_byunion(8, 0, nullptr, 0).fid, 0) << "nothing committed";
    announce(1);
    pipe->run_once();
    // The failed frame costs only itself: the next announced frame is processed normally.
    EXPECT_EQ(pipe->last_fid(), 1);
}

TEST_F(PipelineTest, StopEndsAWaitingPass) {
    const auto pipe = make("\"ClassDetector\"");
    auto pass = std::async(std::launch::async, [&] { pipe->run_once(); });
    ASSERT_TRUE(eventually([&] { return depend->idle(); }));
    // The `depend` shutdown releases the blocked wait, and `stop()` then ends the pass. A
    // `last_fid` of -1 means no frame was ever taken.
    depend->shutdown();
    pipe->stop();
    EXPECT_EQ(pass.wait_for(testsupport::scaled(std::chrono::seconds(1))), std::future_status::ready);
    EXPECT_EQ(pipe->last_fid(), -1);
}

// A task that counts its passes and has work only while enabled, as the
// tasks of another work mode.
class CountingTask : public TaskBase {
public:
    CountingTask() : TaskBase(1) {}
    void run_once(const TaskDependency&) override { ++passes; }
    // Work follows the enabled flag, so disabling the task leaves the pipeline with nothing to do.
    bool has_work() const override { return is_enabled(); }
    // Atomic because the worker thread increments it while the test thread reads it.
    std::atomic<int> passes{0};
};

class PipelineWorkTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        // Disabled before the worker starts, so the worker's first look finds no work. `produce`
        // hands out this same task, so the test can switch it on and off later.
        task->enabled(false);
        Pipeline::Collaborators with;
        with.produce = [this](uint64_t) { return task; };
        pipe = make("\"ClassDetector\"", 1, with);
        worker = std::make_unique<PipelineWorker>("PipeUnderTest", pipe, nullptr, depend);
    }
    void TearDown() override { worker.reset(); }

    std::shared_ptr<CountingTask> task = std::make_shared<CountingTask>();
    Pipeline::Ptr pipe;
    std::unique_ptr<PipelineWorker> worker;
};

TEST_F(PipelineWorkTest, PipelineWithoutWorkTakesNoFramesAndIsNotWoken) {
    ASSERT_TRUE(eventually([&] { return depend->idle(); }));
    // Thirty frames are announced while the task is disabled. They must cause no wake-up and no
    // pass.
    for (int64_t fid = 0; fid < 30; ++fid) announce(fid);
    EXPECT_TRUE(depend->idle()) << "a pipeline with nothing to do counts as idle";
    EXPECT_EQ(depend->wakeups(), 0u);
    EXPECT_EQ(task->passes.load(), 0);
    EXPECT_EQ(pipe->last_fid(), -1);

    // Enabled again: the next pass takes the newest frame at once.
    task->enabled(true);
    // Once enabled, the first pass takes frame 29, the newest announced, and skips the ones before
    // it.
    ASSERT_TRUE(eventually([&] { return task->passes.load() == 1; }));
    EXPECT_EQ(pipe->last_fid(), 29);
    announce(30);
    ASSERT_TRUE(eventually([&] { return task->passes.load() == 2; }));
    EXPECT_EQ(pipe->last_fid(), 30);
}

TEST_F(PipelineWorkTest, DisabledAgainThePipelineParksAfterAtMostOneWakeUp) {
    task->enabled(true);
    announce(0);
    ASSERT_TRUE(eventually([&] { return task->passes.load() == 1 && depend->idle(); }));
    task->enabled(false);
    announce(1);
    ASSERT_TRUE(eventually([&] { return depend->idle(); }));
    // Counted after frame 1, which may wake the pipeline once. Frames 2..29 must not add any
    // wake-up.
    const uint64_t woken = depend->wakeups();
    for (int64_t fid = 2; fid < 30; ++fid) announce(fid);
    EXPECT_TRUE(depend->idle());
    EXPECT_EQ(depend->wakeups(), woken);
    EXPECT_EQ(task->passes.load(), 1) << "no pass on a frame that came after the task was disabled";
}

TEST_F(PipelineWorkTest, StopEndsAParkedPipeline) {
    ASSERT_TRUE(eventually([&] { return depend->idle(); }));
    // A worker parked with no work still stops when asked, without running a pass.
    worker->stop();
    EXPECT_FALSE(worker->running());
    EXPECT_EQ(task->passes.load(), 0);
}

}  // namespace
