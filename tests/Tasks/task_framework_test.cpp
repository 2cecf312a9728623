// The task factory: one object per task id, its id and its name, the
// enabled flag through the factory, and the ids it refuses.
#include <gtest/gtest.h>

#include <string>

#include "Tasks/TaskBase.h"
#include "Tasks/TaskTracker.h"
#include "kelo_util/EnumStore.h"

namespace {

// Loads the enum store from the deploy configuration once for the suite; every test needs it
// loaded.
class TaskFramework : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(singleton_EnumStore(DEPLOY_DIR "/config/common/enum.json", false, 0)->loaded());
    }
};

struct Named {
    uint64_t id;
    const char* name;
};
// Ids 1 to 12 with the names print() is expected to return.
const Named kTasks[] = {{1, "ClassDetector"}, {2, "PartDetector"}, {3, "Tracker"},      {4, "Controller"},
                        {5, "AutoFraming"},   {6, "Face"},         {7, "HandPose"},     {8, "ReID"},
                        {9, "Mix"},           {10, "Message"},     {11, "HandTracker"}, {12, "Whiteboard"}};

// produceTask hands back the same object on each call for an id, reports that id as its type, and
// starts out enabled.
TEST_F(TaskFramework, EveryIdIsOneObjectOfItsTypeAndName) {
    for (const auto& t : kTasks) {
        SCOPED_TRACE(t.name);
        const auto task = produceTask(t.id);
        ASSERT_TRUE(task);
        EXPECT_EQ(task, produceTask(t.id));
        EXPECT_EQ(task->type(), t.id);
        EXPECT_EQ(task->print(), t.name);
        EXPECT_TRUE(task->is_enabled());
    }
    // Id 3 resolves to the tracker singleton itself, so enableTask(3, …) reaches that object.
    EXPECT_EQ(produceTask(3), std::static_pointer_cast<TaskBase>(singleton_TaskTracker()));
}

TEST_F(TaskFramework, EnableTaskSwitchesTheSingletonsFlag) {
    enableTask(3, false);
    EXPECT_FALSE(singleton_TaskTracker()->is_enabled());
    enableTask(3, true);
    EXPECT_TRUE(singleton_TaskTracker()->is_enabled());
}

TEST_F(TaskFramework, UnknownIdsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const uint64_t id : {uint64_t{0}, uint64_t{13}}) {
        // 0 and 13 lie just outside the known ids 1 to 12; each dies with a message naming the id.
        EXPECT_DEATH(produceTask(id), "taskId unkonwn: " + std::to_string(id)) << id;
    }
}

}  // namespace
