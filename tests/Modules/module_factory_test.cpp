/*
 * Checks that each module factory builds its module once and returns that same shared instance to
 * every later caller, even when two threads race on the first call. It also checks that each
 * module's landscape and vertical networks have the expected network types, and that fetching an
 * unknown network id ends the process with a message carrying the caller's tag. The fixture loads
 * the bundled configuration once per suite, before any factory runs.
 */
#include <gtest/gtest.h>

#include <thread>

#include "DetectorEnv.h"
#include "Modules/Factories.h"
#include "Modules/Module.h"
#include "support/LogCapture.h"

namespace {

class Modules : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_deploy_config(); }
};

}  // namespace

TEST_F(Modules, ClassDetectorModuleIsMadeOnceFromTwoThreads) {
    LogCapture log;
    std::shared_ptr<ModuleClassDetector> a, b;
    std::thread first([&] { a = produce_class_detector_module(); });
    std::thread second([&] { b = produce_class_detector_module(); });
    first.join();
    second.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, produce_class_detector_module());
    // Three calls yield two constructor warnings in all, so construction ran once for the module's
    // two networks rather than once per call.
    EXPECT_EQ(log.find("NetworkClassDetector ctor:", google::GLOG_WARNING).size(), 2u)
        << "one line per runner";
    EXPECT_EQ(a->network->networkType, 0u);
    EXPECT_EQ(a->networkVert->networkType, 3u);
}

TEST_F(Modules, PartDetectorAndFaceDetectorModules) {
    LogCapture log;
    const auto part = produce_part_detector_module();
    EXPECT_EQ(part, produce_part_detector_module());
    EXPECT_EQ(part->network->networkType, 1u);
    EXPECT_EQ(part->networkVert->networkType, 4u);
    EXPECT_EQ(log.find("NetworkPartDetector ctor:", google::GLOG_WARNING).size(), 2u);
    const auto ffd = produce_ffd_module();
    EXPECT_EQ(ffd, produce_ffd_module());
    EXPECT_EQ(ffd->network->networkType, 34u);
    EXPECT_EQ(log.find("NetworkFFD ctor:", google::GLOG_WARNING).size(), 1u);
}

using ModulesDeathTest = Modules;

TEST_F(ModulesDeathTest, UnknownNetworkEndsTheProcessNamingTheCaller) {
    // The threadsafe style re-executes the test binary for the dying child instead of forking,
    // because this process has already started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(produce_NetworkSpecific<NetworkClassDetector>(77, "Modules/Module:84:ModuleClassDetector"),
                 "Check failed: pNetwork Modules/Module:84:ModuleClassDetector: cannot find network: none");
}
