// A writer killed with SIGKILL at any point of its writes never leaves a
// settings file that fails to parse, nor one older than its last completed
// write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>

#include "Settings/SettingsFiles.h"
#include "support/ChildProcess.h"

namespace {

constexpr int kKills = 20;
constexpr int kWaitMs = 3000;  // stretched by the test slow-down factor

TEST_F(SettingsTest, WriterKilledMidWriteLeavesAWholeFile) {
    int lastWritten = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        ChildProcess child(SETTINGS_WRITER_PATH, {path()}, {}, dir.path() + "/child.txt");
        // Let it complete a few writes (a different number each time), then
        // kill it wherever it is.
        const int writes = 1 + kill % 4;
        ASSERT_TRUE(child.waitForOutput("written " + std::to_string(writes) + "\n", kWaitMs))
            << child.output();
        child.kill(SIGKILL);
        int status = 0;
        ASSERT_TRUE(child.wait(kWaitMs, status));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        const auto all = readSettingsFile(path());
        ASSERT_TRUE(all.has_landscape() && all.has_landscape_boot());
        ASSERT_EQ(all.landscape_settings().gimbal_options().preset_views_size(), 1);
        // What the child reported done is on disk: the file is at least that new.
        const int stored = all.landscape_settings().work_options().work_mode().value();
        EXPECT_GE(stored, writes);
        EXPECT_EQ(all.landscape_settings().gimbal_options().preset_views(0).id(), stored);
        lastWritten = stored;
        EXPECT_FALSE(std::filesystem::exists(path() + USettingsPB::kBadSuffix));
    }
    EXPECT_GT(lastWritten, 0);
}

}  // namespace
