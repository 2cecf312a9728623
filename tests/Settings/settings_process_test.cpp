// The real vordad with its user settings: the first start writes the factory
// settings under the user-data root; a configured path that leaves the root
// stops the worker with a line naming the key.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "Settings/USetings.pb.h"
#include "main/VordadFixture.h"

namespace {

// With no settings file, the log runs from "not found" through the reset to the write, and the
// file lands under user/ beneath the fixture's directory with both orientation flags set to
// landscape.
TEST_F(VordadTest, FirstStartWritesTheSettingsFileUnderTheUserDataRoot) {
    auto proc = start(makeBinaryRoot());
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    const std::string file = dir.path() + "/user/userSetting.pb.bin";
    expectInOrder(proc->output(), {"Load USettings.", "usetting file not found: " + file,
                                   "Load from config file failed.", "USettingsPB Reset",
                                   "Create a usetting snapshot for binary", "Load USettings Successfully."});
    USettings::AiAllSettings all;
    ASSERT_TRUE(all.ParseFromString(filebuffer::read(file)));
    EXPECT_TRUE(all.landscape().value());
    EXPECT_TRUE(all.landscape_boot().value());
}

TEST_F(VordadTest, SettingsPathLeavingTheUserDataRootStopsTheWorker) {
    const std::string root = makeBinaryRoot();
    const std::string cfg = root + "/config/common/default.json";
    auto doc = nlohmann::json::parse(filebuffer::read(cfg));
    // A relative path containing ".." points outside the user-data root.
    doc["userSettingPB"]["relativePath"] = "../userSetting.pb.bin";
    std::ofstream(cfg, std::ios::trunc) << doc.dump(2);

    auto proc = start(root);
    int status = 0;
    // The worker stops on its own before start-up completes; the parent then reports signal 6
    // (SIGABRT) for the child.
    ASSERT_TRUE(proc->wait(kStartMs, status)) << proc->output();
    const std::string out = proc->output();
    expectInOrder(out,
                  {"Load USettings.",
                   "userSettingPB/relativePath = \"../userSetting.pb.bin\" leads out of the user-data root " +
                       dir.path() + "/user",
                   "child signal with SignalCode 6"});
    EXPECT_EQ(out.find("VORDA Initialized Successfully."), std::string::npos) << out;
    // Nothing is written at the path outside the root.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/userSetting.pb.bin"));
}

}  // namespace
