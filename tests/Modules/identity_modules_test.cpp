/*
 * Checks that each produce_* function hands out one shared module, built once even when two
 * threads ask at the same time, and that each module's network reports a fixed type and name. A
 * ModuleComposition or ModuleTrackerV0 built directly gets networks of its own.
 */
#include <gtest/gtest.h>

#include <thread>

#include "DetectorEnv.h"
#include "Modules/ModuleComposition.h"
#include "Modules/ModuleFaceAlign.h"
#include "Modules/ModuleFaceRecognition.h"
#include "Modules/ModuleHandpose.h"
#include "Modules/ModuleReID.h"
#include "Modules/ModuleTrackerV0.h"
#include "support/LogCapture.h"

namespace {

class IdentityModules : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_deploy_config(); }
};

}  // namespace

// Both threads must get the same pointer, and the network constructor's warning must appear once,
// so only one module was built.
TEST_F(IdentityModules, ModuleFunctionsMakeOneModuleEach) {
    LogCapture log;
    std::shared_ptr<ModuleReID> a, b;
    std::thread first([&] { a = produce_reid_module(); });
    std::thread second([&] { b = produce_reid_module(); });
    first.join();
    second.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->network->networkType, 8u);
    EXPECT_EQ(log.find("NetworkReID ctor:\ninput = ", google::GLOG_WARNING).size(), 1u);

    EXPECT_EQ(produce_face_align_module(), produce_face_align_module());
    EXPECT_EQ(produce_face_align_module()->network->networkType, 6u);
    EXPECT_EQ(produce_face_recognition_module(), produce_face_recognition_module());
    EXPECT_EQ(produce_face_recognition_module()->network->networkType, 7u);
    EXPECT_EQ(produce_handpose_module(), produce_handpose_module());
    EXPECT_EQ(produce_handpose_module()->network->networkType, 9u);
    const auto composition = produce_composition_module();
    EXPECT_EQ(composition, produce_composition_module());
    EXPECT_EQ(composition->network->networkType, 2u);
    EXPECT_EQ(composition->networkVert->networkType, 5u);
    EXPECT_EQ(composition->network->print(), "Composition");
    EXPECT_EQ(composition->networkVert->print(), "CompositionVert");
}

// Constructing a module directly builds new networks instead of sharing those of the produced one.
TEST_F(IdentityModules, TheControllerTaskMayHoldACompositionModuleOfItsOwn) {
    ModuleComposition own;
    EXPECT_NE(own.network, produce_composition_module()->network);
    ModuleTrackerV0 tracker;
    EXPECT_EQ(tracker.network->networkType, 29u);
    EXPECT_EQ(tracker.networkVert->networkType, 35u);
}
