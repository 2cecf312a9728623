// The settings store on real files in a temporary user-data root: loading,
// factory settings, the orientation flags, writers and the file they write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Settings/OptionBase.h"
#include "Settings/SettingsFileLimit.h"
#include "Settings/SettingsFiles.h"
#include "Settings/SingleSwitchOptions.h"
#include "Settings/USettingsPB.h"
#include "kelo_core/SiblingLock.h"
#include "support/NotRegularFiles.h"
#include "support/Slowdown.h"

namespace {

// The factory values of the single-value options, as one orientation's
// settings hold them after a reset.
void expectFactorySwitches(const USettings::AiSettings& s) {
    // ASSERT inside a void helper only returns from the helper, so the caller carries on after a
    // missing sub-message.
    ASSERT_TRUE(s.has_work_options() && s.work_options().has_work_mode());
    EXPECT_EQ(s.work_options().work_mode().value(), 0);
    ASSERT_TRUE(s.has_whiteboard_options() && s.whiteboard_options().has_drc_enable());
    EXPECT_TRUE(s.whiteboard_options().drc_enable().value());
    ASSERT_TRUE(s.has_lookdown_view_options() && s.lookdown_view_options().has_hp_tracking_enable());
    EXPECT_FALSE(s.lookdown_view_options().hp_tracking_enable().value());
    ASSERT_TRUE(s.has_face_options() && s.face_options().has_master_enable());
    EXPECT_FALSE(s.face_options().master_enable().value());
    ASSERT_TRUE(s.has_reid_options() && s.reid_options().has_enable());
    EXPECT_TRUE(s.reid_options().enable().value());
}

int countLines(const LogCapture& log, const std::string& text) {
    int n = 0;
    // rfind(text, 0) == 0 is a prefix test, so a line counts when it starts with text.
    for (const auto& line : texts(log)) n += line.rfind(text, 0) == 0 ? 1 : 0;
    return n;
}

TEST_F(SettingsTest, FirstStartWritesFactorySettingsInBothOrientations) {
    LogCapture log;
    const auto store = makeStore();

    // The log must show the missing file, then the reset, at least one "init for " line, and then
    // the single write of the factory settings.
    expectLinesInOrder(log, {"usetting file not found: " + path(), "Load from config file failed.",
                             "USettingsPB Reset", "init for ", "Create a usetting snapshot for binary"});
    // One init line per option type, all between the reset and the write.
    const auto lines = texts(log);
    const auto reset = std::find(lines.begin(), lines.end(), "USettingsPB Reset");
    const auto write = std::find(lines.begin(), lines.end(), "Create a usetting snapshot for binary");
    ASSERT_TRUE(reset < write);
    std::vector<std::string> inits;
    for (auto it = reset; it != write; ++it) {
        if (it->rfind("init for ", 0) == 0) inits.push_back(*it);
    }
    // There are 11 option types, each initialised once between the reset and the write; the
    // success line appears only when an existing file was loaded.
    EXPECT_EQ(inits.size(), 11u);
    EXPECT_NE(std::find(inits.begin(), inits.end(), "init for reid_option, type=7"), inits.end());
    EXPECT_FALSE(log.contains("USettingsPB init successfully."));

    const auto all = readSettingsFile(path());
    ASSERT_TRUE(all.has_landscape() && all.has_landscape_boot());
    EXPECT_TRUE(all.landscape().value());
    EXPECT_TRUE(all.landscape_boot().value());
    expectFactorySwitches(all.landscape_settings());
    expectFactorySwitches(all.portrait_settings());
    EXPECT_TRUE(store->landscape());

    // Readable by everyone, writable by the owner only, and no temporary left.
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // No permission bits outside 0644 may be set: no execute bits, no group or other write, and no
    // setuid, setgid or sticky bit.
    EXPECT_EQ(st.st_mode & 07777 & ~0644, 0u) << std::oct << (st.st_mode & 07777);
    EXPECT_FALSE(std::filesystem::exists(path() + USettingsPB::kTempSuffix));

    // The next start finds the file and keeps it.
    log.clear();
    // The second store reads the file written above and writes nothing.
    const auto again = makeStore();
    expectLinesInOrder(
        log, {"Load Uset config from " + path(), "usetting file has bytes: ", "Using Landscape mode.",
              "Using Landscape mode for Boot.", "USettingsPB init successfully."});
    EXPECT_FALSE(log.contains("Create a usetting snapshot for binary"));
}

TEST_F(SettingsTest, JsonTwinIsReadWhenTheBinaryFileIsMissing) {
    const auto stored = settingsWith(false, false, true, false);
    const std::string json = toJson(stored);
    const std::string twin = dir.write("userSetting.pb.bin.json", json);

    LogCapture log;
    const auto store = makeStore();
    // When the binary file is missing, its ".json" twin is read, and the logged byte count is the
    // size of the JSON text.
    expectLinesInOrder(
        log, {"Load Uset config from " + twin, "usetting file has bytes: " + std::to_string(json.size()),
              "Using Portrait mode.", "Using Portrait mode for Boot.", "USettingsPB init successfully."});
    EXPECT_EQ(store->copy().SerializeAsString(), stored.SerializeAsString());
    // Loading from the twin does not create the binary file; only a change does.
    EXPECT_FALSE(std::filesystem::exists(path())) << "nothing changed, nothing written";

    // The first change writes the binary file, which is read from then on;
    // the twin stays as it was.
    store->update(
        [](USettings::AiSettings& s) { s.mutable_face_options()->mutable_master_enable()->set_value(true); });
    EXPECT_TRUE(readSettingsFile(path()).portrait_settings().face_options().master_enable().value());
    // The write goes to the binary path only, and later starts prefer it over the twin.
    EXPECT_EQ(filebuffer::read(twin), json);
    log.clear();
    const auto again = makeStore();
    EXPECT_TRUE(log.contains("Load Uset config from " + path()));
    EXPECT_FALSE(log.contains("Load Uset config from " + twin));
}

TEST_F(SettingsTest, StartUpOrientationWinsOverTheOneInUse) {
    struct Case {
        const char* name;
        bool landscape;
        bool boot;
        std::vector<std::string> lines;
    };
    const char* const kDiffer =
        "all_settings.landscape().value() != all_settings.landscape_boot().value() failed.";
    const Case kCases[] = {
        {"landscape", true, true, {"Using Landscape mode.", "Using Landscape mode for Boot."}},
        {"portrait", false, false, {"Using Portrait mode.", "Using Portrait mode for Boot."}},
        {"landscape in use, portrait at boot",
         true,
         false,
         {"Using Landscape mode.", "Using Portrait mode for Boot.", kDiffer,
          "Create a usetting snapshot for binary"}},
        {"portrait in use, landscape at boot",
         false,
         true,
         {"Using Portrait mode.", "Using Landscape mode for Boot.", kDiffer,
          "Create a usetting snapshot for binary"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        writeFile(settingsWith(c.landscape, c.boot, true, true));
        LogCapture log;
        const auto store = makeStore();
        auto expected = c.lines;
        expected.push_back("USettingsPB init successfully.");
        expectLinesInOrder(log, expected);
        // An ERROR line appears only when the two flags differ, and then the file is rewritten
        // with both set to the start-up value.
        EXPECT_EQ(log.contains(kDiffer, google::GLOG_ERROR), c.landscape != c.boot);
        // The start-up (boot) flag decides the orientation in use after loading.
        EXPECT_EQ(store->landscape(), c.boot);
        const auto all = readSettingsFile(path());
        EXPECT_EQ(all.landscape().value(), c.boot);
        EXPECT_EQ(all.landscape_boot().value(), c.boot);
    }
}

TEST_F(SettingsTest, UpdateChangesTheCurrentOrientationAndUpdateBothChangesBoth) {
    for (const bool landscape : {true, false}) {
        SCOPED_TRACE(landscape ? "landscape" : "portrait");
        writeFile(settingsWith(landscape, landscape, true, true));
        const auto store = makeStore();

        store->update([](USettings::AiSettings& s) {
            s.mutable_whiteboard_options()->mutable_drc_enable()->set_value(false);
        });
        auto all = readSettingsFile(path());
        const auto& current = landscape ? all.landscape_settings() : all.portrait_settings();
        const auto& other = landscape ? all.portrait_settings() : all.landscape_settings();
        EXPECT_FALSE(current.whiteboard_options().drc_enable().value());
        // update changes only the orientation in use, and the other orientation keeps its stored
        // value.
        EXPECT_TRUE(other.whiteboard_options().drc_enable().value());

        int calls = 0;
        store->update_both([&](USettings::AiSettings& s) {
            ++calls;
            s.mutable_reid_options()->mutable_enable()->set_value(false);
        });
        // update_both calls the functor once per orientation and writes the file once after that.
        EXPECT_EQ(calls, 2);
        all = readSettingsFile(path());
        for (const auto* s : {&all.landscape_settings(), &all.portrait_settings()}) {
            ASSERT_TRUE(s->reid_options().has_enable());
            EXPECT_FALSE(s->reid_options().enable().value());
        }
        // The earlier change stays: each writer starts from the stored settings.
        EXPECT_FALSE((landscape ? all.landscape_settings() : all.portrait_settings())
                         .whiteboard_options()
                         .drc_enable()
                         .value());

        bool seenLandscape = !landscape;
        store->fetch([&](const USettings::AiSettings& s, bool isLandscape) {
            seenLandscape = isLandscape;
            EXPECT_FALSE(s.whiteboard_options().drc_enable().value());
        });
        // seenLandscape starts out as the opposite of the expected value, so the check fails if
        // fetch never calls its functor.
        EXPECT_EQ(seenLandscape, landscape);
    }
}

TEST_F(SettingsTest, ResetWithoutBootFlagChangesMemoryButNotTheFile) {
    auto stored = settingsWith(true, true, false, false);
    stored.mutable_landscape_settings()->mutable_gimbal_options()->add_preset_views()->set_id(7);
    stored.mutable_landscape_settings()->mutable_controller_options()->mutable_control_mode()->set_value(7);
    writeFile(stored);
    const auto store = makeStore();
    const std::string before = filebuffer::read(path());

    LogCapture log;
    // With both arguments false, reset replaces the settings in memory with factory values and
    // writes nothing.
    store->reset(false, false);
    EXPECT_FALSE(log.contains("Create a usetting snapshot for binary"));
    EXPECT_EQ(filebuffer::read(path()), before);

    const auto all = store->copy();
    // After this reset the orientation in use is portrait, while the boot flag stays true.
    EXPECT_FALSE(all.landscape().value());
    EXPECT_TRUE(all.landscape_boot().value());
    expectFactorySwitches(all.landscape_settings());
    expectFactorySwitches(all.portrait_settings());
    // The gimbal option's factory value has no preset views.
    EXPECT_EQ(all.landscape_settings().gimbal_options().preset_views_size(), 0);
    // The controller option's factory control mode (NORMAL) replaces the stored one.
    ASSERT_TRUE(all.landscape_settings().controller_options().has_control_mode());
    // A stored control mode of 7 is replaced by 0.
    EXPECT_EQ(all.landscape_settings().controller_options().control_mode().value(), 0);

    // The next write carries the reset settings to the file.
    store->update([](USettings::AiSettings&) {});
    const auto written = readSettingsFile(path());
    EXPECT_FALSE(written.landscape().value());
    expectFactorySwitches(written.landscape_settings());
}

TEST_F(SettingsTest, OrientationSwitchRewritesTheFileAndOptionsReloadFromIt) {
    // Portrait has a whiteboard value of its own and no re-identification sub-message.
    writeFile(settingsWith(true, true, false, true));
    const auto store = makeStore();
    AiWhiteBoardOption whiteboard(store);
    AiReIDOption reid(store);
    whiteboard.load();
    reid.load();
    // Landscape's stored whiteboard value is false, and portrait's is true.
    EXPECT_FALSE(whiteboard.get().drc_enable);

    LogCapture log;
    store->set_landscale_or_portrait(false, false);
    // What the registry does after a switch: every option reads the new orientation.
    whiteboard.load();
    reid.load();
    EXPECT_TRUE(log.contains("fetch whiteboard option for portrait"));
    // Portrait has no re-identification sub-message, so loading logs the check that failed and
    // falls back to the default, which the next write then stores.
    EXPECT_TRUE(log.contains("settings.has_reid_options() failed.(landscape=0)"));
    EXPECT_TRUE(whiteboard.get().drc_enable);
    EXPECT_TRUE(reid.get().enable);

    auto all = readSettingsFile(path());
    EXPECT_FALSE(all.landscape().value());
    EXPECT_TRUE(all.landscape_boot().value()) << "a view change leaves the start-up orientation";
    EXPECT_TRUE(all.portrait_settings().reid_options().enable().value()) << "the default was written back";
    EXPECT_FALSE(all.landscape_settings().whiteboard_options().drc_enable().value())
        << "landscape keeps its own";

    // The same orientation again still rewrites the file.
    log.clear();
    // Switching to the orientation already in use still writes, exactly once.
    store->set_landscale_or_portrait(false, false);
    EXPECT_EQ(countLines(log, "Create a usetting snapshot for binary"), 1);

    // The next start returns to the start-up orientation.
    const auto restarted = makeStore();
    // Without the boot flag, a restart returns to the start-up orientation, which is landscape.
    EXPECT_TRUE(restarted->landscape());
    // With the boot flag too, the next start stays in portrait.
    restarted->set_landscale_or_portrait(false, true);
    EXPECT_FALSE(makeStore()->landscape());
}

TEST_F(SettingsTest, UnusableFileIsKeptAsBadAndFactorySettingsAreWritten) {
    // One byte past settingsfile::kMaxBytes (4194304, which is 4 MiB) is refused by size alone,
    // before any parsing.
    const std::string kOversized(settingsfile::kMaxBytes + 1, ' ');
    USettings::AiAllSettings withoutFlags;
    withoutFlags.mutable_landscape_settings()->mutable_face_options()->mutable_master_enable()->set_value(
        true);
    struct Case {
        const char* name;
        const char* file;  // relative to the user-data root
        std::string content;
        std::string error;  // the ERROR line that says why
    };
    const Case kCases[] = {
        {"binary file that does not parse", "userSetting.pb.bin", "this is no settings file",
         "usetting file <file> does not parse"},
        {"binary file cut short", "userSetting.pb.bin",
         settingsWith(true, true, true, true).SerializeAsString().substr(0, 5),
         "usetting file <file> does not parse"},
        {"JSON twin that is no JSON", "userSetting.pb.bin.json",
         "{\"landscape\": ", "usetting file <file> does not parse as JSON"},
        {"JSON twin with a field the schema lacks", "userSetting.pb.bin.json",
         R"({"landscape": true, "landscape_boot": true, "colour": 3})",
         "usetting file <file> does not parse as JSON"},
        {"JSON twin with a value out of range", "userSetting.pb.bin.json",
         R"({"landscape": true, "landscape_settings": {"work_options": {"work_mode": 4294967296}}})",
         "usetting file <file> does not parse as JSON"},
        {"file without the orientation flags", "userSetting.pb.bin", withoutFlags.SerializeAsString(),
         "all_settings.has_landscape() || all_settings.has_landscape_boot() failed."},
        // One byte past the limit: refused before it is parsed, whatever it holds.
        {"binary file over the size limit", "userSetting.pb.bin", kOversized,
         "usetting file <file> cannot be read: larger than 4194304 bytes"},
        {"JSON twin over the size limit", "userSetting.pb.bin.json", kOversized,
         "usetting file <file> cannot be read: larger than 4194304 bytes"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root, so a .bad file or factory file from one case cannot affect
        // the next.
        TempDir root;
        const std::string file = root.write(c.file, c.content);
        const std::string binary = root.path() + "/userSetting.pb.bin";
        std::string error = c.error;
        if (error.find("<file>") != std::string::npos) error.replace(error.find("<file>"), 6, file);

        LogCapture log;
        const USettingsPB store(binary);
        expectLinesInOrder(log, {error, "usetting file " + file + " is not usable; kept as " + file + ".bad",
                                 "USettingsPB Reset", "Create a usetting snapshot for binary"});
        EXPECT_TRUE(log.contains(error, google::GLOG_ERROR));
        // The unusable file is renamed to .bad with its contents unchanged, and fresh factory
        // settings are written in its place.
        EXPECT_EQ(filebuffer::read(file + ".bad"), c.content) << "kept byte for byte";
        const auto all = readSettingsFile(binary);
        EXPECT_TRUE(all.landscape().value());
        EXPECT_TRUE(all.landscape_boot().value());
        expectFactorySwitches(all.landscape_settings());
    }
}

TEST_F(SettingsTest, EmptyFileIsReplacedWithoutKeepingIt) {
    // An empty file is handled as a missing one: it is replaced without a .bad copy.
    dir.write("userSetting.pb.bin", "");
    LogCapture log;
    const auto store = makeStore();
    expectLinesInOrder(
        log, {"usetting file empty: " + path(), "Load from config file failed.", "USettingsPB Reset"});
    EXPECT_FALSE(std::filesystem::exists(path() + USettingsPB::kBadSuffix));
    EXPECT_TRUE(readSettingsFile(path()).landscape_boot().value());
}

// The settings viewer holds the lock only for a look and a removal; one that
// was stopped holding it delays a change by a bounded wait, not for good.
TEST_F(SettingsTest, WriteGoesAheadWhenTheViewersLockIsHeldTooLong) {
    const auto store = makeStore();
    // A lock held by another holder for the whole test.
    const SiblingLock stuckViewer(path(), 0);
    ASSERT_TRUE(stuckViewer.locked()) << stuckViewer.error();
    LogCapture log;
    store->update(
        [](USettings::AiSettings& s) { s.mutable_face_options()->mutable_master_enable()->set_value(true); });
    // After a bounded wait, the write goes ahead without the lock and logs an ERROR that names the
    // lock path.
    EXPECT_TRUE(log.contains("settings file written without its lock: " + path() + SiblingLock::kLockSuffix +
                                 " is held by another process",
                             google::GLOG_ERROR));
    EXPECT_TRUE(readSettingsFile(path()).landscape_settings().face_options().master_enable().value());
}

class SettingsLockPath : public SettingsTest, public ::testing::WithParamInterface<NotRegular> {};

// Whatever stands at the lock path in place of a regular file (a FIFO would
// stall a plain open until a writer came), the settings are written without
// the lock at start-up and at each change, at once.
TEST_P(SettingsLockPath, NotARegularFileThereIsWrittenWithoutTheLockAtOnce) {
    const std::string lockPath = path() + SiblingLock::kLockSuffix;
    const Placed placed = placeNotRegular(GetParam(), lockPath);
    // Kinds of non-regular file that this environment does not allow are skipped, not failed.
    if (!placed.allowed) GTEST_SKIP() << placed.whyNot;
    ASSERT_TRUE(placed.made) << placed.whyNot;

    LogCapture log;
    std::shared_ptr<USettingsPB> store;
    const auto writes = [&] {
        store = makeStore();
        store->update([](USettings::AiSettings& s) {
            s.mutable_face_options()->mutable_master_enable()->set_value(true);
        });
    };
    // Two writes of a small file; room for a busy machine.
    const bool prompt = endsWithin(testsupport::scaled(std::chrono::milliseconds(1000)), writes,
                                   [&] { releaseFifoReader(lockPath); });
    EXPECT_TRUE(prompt) << "a write waited at the lock's open";
    const std::string line = "settings file written without its lock: " + lockRefusal(lockPath, GetParam());
    EXPECT_EQ(log.find(line, google::GLOG_ERROR).size(), 2u) << "one per write";
    EXPECT_TRUE(readSettingsFile(path()).landscape_settings().face_options().master_enable().value());
    // The writer leaves the non-regular object at the lock path as it found it.
    EXPECT_TRUE(stillThere(GetParam(), lockPath));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SettingsLockPath, ::testing::ValuesIn(kEveryNotRegular),
                         [](const auto& info) { return testNameOf(info.param); });

TEST_F(SettingsTest, UnwritableLocationKeepsChangesInMemory) {
    const std::string missingDir = dir.path() + "/absent/userSetting.pb.bin";
    LogCapture log;
    USettingsPB store(missingDir);
    // The temporary file cannot be created in a directory that does not exist; loading still
    // succeeds with factory settings.
    EXPECT_TRUE(log.contains("Create file " + missingDir + USettingsPB::kTempSuffix + " failed.",
                             google::GLOG_ERROR));
    store.update(
        [](USettings::AiSettings& s) { s.mutable_face_options()->mutable_master_enable()->set_value(true); });
    // The change is kept in memory, and no file appears at the target.
    EXPECT_TRUE(store.copy().landscape_settings().face_options().master_enable().value());
    EXPECT_FALSE(std::filesystem::exists(missingDir));
}

TEST(SettingsPath, RelativePathIsJoinedUnderTheUserDataRoot) {
    struct Case {
        const char* relative;
        const char* path;
    };
    const Case kCases[] = {
        {"userSetting.pb.bin", "/data/user/userSetting.pb.bin"},
        {"ai/userSetting.pb.bin", "/data/user/ai/userSetting.pb.bin"},
        {"ai/../userSetting.pb.bin", "/data/user/ai/../userSetting.pb.bin"},
        {"/userSetting.pb.bin", "/data/user//userSetting.pb.bin"},
    };
    // The path is joined as root + "/" + relative with no normalisation, so ".." segments are kept
    // and a leading "/" gives "//".
    for (const auto& c : kCases) EXPECT_EQ(usettings_path("/data/user", c.relative), c.path) << c.relative;
}

TEST(SettingsPathDeathTest, PathThatLeavesTheRootOrNamesNoFileIsFatal) {
    struct Case {
        const char* relative;
        const char* fatal;
    };
    const Case kCases[] = {
        {"../userSetting.pb.bin",
         "userSettingPB/relativePath = \"../userSetting.pb.bin\" leads out of the user-data root /data/user"},
        {"ai/../../userSetting.pb.bin",
         "userSettingPB/relativePath = \"ai/../../userSetting.pb.bin\" leads out"},
        {"..", "userSettingPB/relativePath = \"..\" names no file"},
        {"", "userSettingPB/relativePath = \"\" names no file"},
        {"ai/", "userSettingPB/relativePath = \"ai/\" names no file"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.relative);
        // Paths whose ".." segments climb above the root, and paths that are empty, equal to "..",
        // or end in "/", are fatal, with a message that quotes the configured value.
        EXPECT_DEATH(usettings_path("/data/user", c.relative), c.fatal);
    }
}

}  // namespace
