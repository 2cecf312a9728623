// Pipeline workers built from the main configuration: their threads, the
// scheduling settings, and the store's frame-gap functions.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <string>
#include <thread>

#include "Pipelines/PipelineStores.h"
#include "kelo_core/Helper.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include "PipelineSupport.h"

namespace {

// Two task pipelines without tasks: they wait for frames that never come.
const char* const kConfig = R"({
  "PipelineStores": ["PipePartD", "PipeHP"],
  "PipelineStores/PipePartD": {"frameStep": 2, "policy": "RR", "priority": -1},
  "PipelineStores/PipeHP": {"frameStep": 5, "policy": "none", "priority": 10},
  "PipelineStores/PipeFifo": {"frameStep": 1, "policy": "FIFO", "priority": 50},
  "PipePartD": {"logTypeId": 1, "taskVec": ["Mix"]},
  "PipeHP": {"logTypeId": 2},
  "PipeFifo": {"logTypeId": 3}
})";

std::string threadName(PipelineWorker& worker) {
    // Linux thread names are at most 16 bytes with the terminating NUL, hence the buffer size.
    char name[16] = {};
    pthread_getname_np(worker.native_handle(), name, sizeof name);
    return name;
}

// Whether this process may give a thread a real-time policy.
bool realTimePermitted() {
    // Probes on a throwaway thread so the calling thread's policy is never changed. Priority 1 is
    // enough to test whether SCHED_FIFO is allowed at all.
    bool ok = false;
    std::thread probe([&] {
        sched_param p{};
        p.sched_priority = 1;
        ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    });
    probe.join();
    return ok;
}

class PipelineWorkerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Static, so the config file lasts for the whole suite.
        static TempDir dir;
        register_DatabaseProducer("json", produce_DatabaseJson);
        ASSERT_TRUE(init_ParamCfg(dir.write("config.json", kConfig), false, 0));
    }
    void SetUp() override { loadBundledEnums(); }
};

TEST_F(PipelineWorkerTest, StoreStartsNamedThreadsAndSkipsUnusableSchedParams) {
    LogCapture log;
    // Only the two pipelines listed under "PipelineStores" are built. PipeFifo has a section but
    // is not in the list.
    const auto workers = get_PipelineStores();
    ASSERT_EQ(workers.size(), 2u);
    // The thread names itself when it starts.
    EXPECT_TRUE(eventually([&] { return threadName(*workers[0]) == "PipePartD"; }));
    EXPECT_TRUE(eventually([&] { return threadName(*workers[1]) == "PipeHP"; }));
    // A negative priority, and a policy of no known name, keep the default.
    EXPECT_TRUE(log.contains("skip thread sched params for PipePartD", google::GLOG_WARNING));
    EXPECT_TRUE(log.contains("skip thread sched params for PipeHP", google::GLOG_WARNING));
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(workers[1]->native_handle(), &policy, &param), 0);
    // Skipped parameters leave PipeHP on the default SCHED_OTHER policy.
    EXPECT_EQ(policy, SCHED_OTHER);
}

TEST_F(PipelineWorkerTest, FifoWorkerWherePermitted) {
    if (!realTimePermitted()) GTEST_SKIP() << "this process may not use real-time scheduling";
    // PipeFifo is not in the store's list, so this worker is built directly by its name from the
    // shared config.
    PipelineWorker worker(singleton_ParamCfg(), "PipeFifo", std::make_shared<ResourceDepend>());
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(worker.native_handle(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(param.sched_priority, 50);
    EXPECT_TRUE(eventually([&] { return threadName(worker) == "PipeFifo"; }));
}

TEST_F(PipelineWorkerTest, FrameGapsByPipelineName) {
    // The frame gaps start as the configured frameStep values, 2 and 5. Setting one pipeline's gap
    // leaves the other's alone.
    EXPECT_EQ(get_frame_gap_of_pipe("PipePartD"), 2);
    EXPECT_EQ(get_frame_gap_of_pipe("PipeHP"), 5);
    set_frame_gap_of_pipe("PipePartD", 3);
    EXPECT_EQ(get_frame_gap_of_pipe("PipePartD"), 3);
    EXPECT_EQ(get_frame_gap_of_pipe("PipeHP"), 5);
    // Put back to the configured value, because the store and its pipelines are shared by the
    // tests that follow.
    set_frame_gap_of_pipe("PipePartD", 2);
    // Without a frame reader these do nothing.
    set_frame_reader_gap(2, 1);
    dump_frame_reader_image();
}

TEST_F(PipelineWorkerTest, FrameGapFaultsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Builds the store before the checks, so the only fault left is an unknown name or a gap below
    // one.
    get_PipelineStores();
    EXPECT_DEATH(set_frame_gap_of_pipe("PipeNone", 2),
                 "Check failed: found No pipeline work is named as PipeNone");
    EXPECT_DEATH(get_frame_gap_of_pipe("PipeNone"),
                 "Check failed: pipe No pipeline work is named as PipeNone");
    EXPECT_DEATH(set_frame_gap_of_pipe("PipePartD", 0), "Check failed: gap >= 1");
    EXPECT_DEATH(set_frame_reader_gap(0, 1), "Check failed: large >= 1");
}

// Last, as the store does not start again.
TEST_F(PipelineWorkerTest, ZzStopJoinsEveryWorker) {
    const auto workers = get_PipelineStores();
    stop_PipelineStores();
    // Called twice on purpose: the second stop, on workers already stopped, must not fail.
    stop_PipelineStores();
    for (const auto& w : workers) EXPECT_FALSE(w->running()) << w->name();
}

}  // namespace
