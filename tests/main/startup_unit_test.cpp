/*
 * Unit tests for the start-up helpers and flags. Severity names map to thresholds 0 to 3 only when
 * spelled exactly, and any other spelling ends the process in a check. strip_one_slash removes at
 * most one trailing slash. find_config_file prefers default.json over default.ep and sets its flag
 * to say which one it found. The flags' defaults, help texts and the version are pinned.
 */
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "main/Flags.h"
#include "main/Startup.h"
#include "main/Version.h"
#include "support/TempDir.h"

TEST(Startup, SeverityNamesMatchExactly) {
    struct Case {
        const char* name;
        int threshold;
    };
    const Case kCases[] = {{"INFO", 0}, {"WARNING", 1}, {"ERROR", 2}, {"FATAL", 3}};
    for (const auto& c : kCases) EXPECT_EQ(threshold_from_name(c.name), c.threshold) << c.name;
}

TEST(StartupDeathTest, UnknownSeverityIsFatal) {
    // The threadsafe style re-runs the test binary for each death, so the dying child starts clean
    // instead of being forked from a possibly threaded parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* bad : {"warning", "Warning", "", "WARN", "INFO "}) {
        EXPECT_DEATH(threshold_from_name(bad),
                     std::string("Check failed: it != mapDesc2Type.end\\(\\) ") + bad + "\n")
            << bad;
    }
}

TEST(Startup, StripsOneTrailingSlash) {
    EXPECT_EQ(strip_one_slash("/opt/x/"), "/opt/x");
    EXPECT_EQ(strip_one_slash("/opt/x//"), "/opt/x/");
    EXPECT_EQ(strip_one_slash("/opt/x"), "/opt/x");
    // The lone slash is itself the trailing one, so nothing is left.
    EXPECT_EQ(strip_one_slash("/"), "");
}

TEST(Startup, ConfigFileFallsBackToEnciphered) {
    TempDir root;
    bool encrypted = false;
    // With neither file present, the result is an empty path.
    EXPECT_EQ(find_config_file(root.path(), encrypted), "");
    const std::string ep = root.write("config/common/default.ep", "{}");
    EXPECT_EQ(find_config_file(root.path(), encrypted), ep);
    EXPECT_TRUE(encrypted);
    const std::string json = root.write("config/common/default.json", "{}");
    EXPECT_EQ(find_config_file(root.path(), encrypted), json);
    EXPECT_FALSE(encrypted);
}

TEST(Startup, FlagsAndVersion) {
    struct Case {
        const char* name;
        const char* def;
        const char* help;
    };
    const Case kCases[] = {
        {"glogLogDir", "", "the log dir of glog"},
        {"glogStderrThreshold", "FATAL", "threshold of logs sent to stderr in addition to log files"},
        {"interval", "5", "seconds of two run_once, negative means run only once"},
        {"autoTestOpt", "",
         "auto-test option. empty: normally run; SimulateCamera: simulate camera + auto select. "},
        {"binaryRootPath", "", "the binary root path of vorda"},
        {"userdataRootPath", "", "the user data root path of vorda"},
    };
    for (const auto& c : kCases) {
        gflags::CommandLineFlagInfo info;
        ASSERT_TRUE(gflags::GetCommandLineFlagInfo(c.name, &info)) << c.name;
        EXPECT_EQ(info.default_value, c.def) << c.name;
        EXPECT_EQ(info.description, c.help) << c.name;
    }
    EXPECT_EQ(GET_VERSION_STRING(), "3.0.1.185");
    EXPECT_EQ(GET_VERSION_ARRAY(), (std::vector<int>{3, 0, 1, 185}));
}
