// The settings viewer on small settings files in a temporary directory: what
// it logs, what it leaves on disk and its exit status.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "Settings/SettingsFileLimit.h"
#include "Settings/USetings.pb.h"
#include "kelo_core/Helper.h"
#include "kelo_core/SiblingLock.h"
#include "support/Eventually.h"
#include "support/NotRegularFiles.h"
#include "support/TempDir.h"
#include "tools/UsetviewRun.h"

namespace {

namespace fs = std::filesystem;

// Stands for a directory where a settings file is expected.
const std::string kDirectory = "<directory>";

// A small message with a changed value, a value at its default and a
// sub-message whose fields all hold their defaults.
USettings::AiAllSettings sample() {
    USettings::AiAllSettings s;
    s.mutable_landscape()->set_value(false);
    s.mutable_landscape_boot()->set_value(true);
    USettings::AiSettings& l = *s.mutable_landscape_settings();
    l.mutable_hand_tracking_options()->mutable_pan_limit_min()->set_value(-30.0f);
    l.mutable_hand_tracking_options()->mutable_left_hand()->set_value(false);
    l.mutable_gimbal_options()->mutable_init_view();
    return s;
}

// Another valid message, so that a test can tell which file was read.
USettings::AiAllSettings other() {
    USettings::AiAllSettings s;
    s.mutable_landscape()->set_value(true);
    s.mutable_landscape_settings()->mutable_face_options()->mutable_master_enable()->set_value(true);
    return s;
}

std::string jsonOf(const USettings::AiAllSettings& s) {
    std::string out;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(s, &out).ok());
    return out;
}

// Parses `text` as the service does: unknown members are an error.
bool parseStrict(const std::string& text, USettings::AiAllSettings& out) {
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    return google::protobuf::util::JsonStringToMessage(text, &out, options).ok();
}

// The glog severity letter of the first output line that holds `text`
// (0 when none); a message that starts with a line break counts as its
// header line's.
char severityOf(const std::string& output, const std::string& text) {
    const size_t at = output.find(text);
    if (at == std::string::npos) return 0;
    const size_t begin = output.rfind('\n', at == 0 ? 0 : at - 1);
    return output[begin == std::string::npos ? 0 : begin + 1];
}

class Usetview : public ::testing::Test {
protected:
    std::string root() const { return dir.path() + "/root"; }
    std::string binary() const { return usetviewBinaryPath(root()); }
    std::string twin() const { return binary() + ".json"; }
    std::string aiDir() const { return fs::path(binary()).parent_path().string(); }

    // Puts `content` (or a directory holding one file) at `path`.
    void place(const std::string& path, const std::string& content) const {
        fs::create_directories(aiDir());
        if (content == kDirectory) {
            fs::create_directories(path);
            dir.write(fs::relative(path, dir.path()).string() + "/inside", "kept");
            return;
        }
        dir.write(fs::relative(path, dir.path()).string(), content);
    }

    // Every entry under the settings directory: its content, or the marker
    // for a directory, with the inode, so that a rewrite with the same bytes
    // shows too.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        if (!fs::exists(aiDir())) return out;
        for (const auto& entry : fs::recursive_directory_iterator(aiDir())) {
            const std::string name = fs::relative(entry.path(), aiDir()).string();
            struct stat st {};
            ::lstat(entry.path().c_str(), &st);
            const std::string content = entry.is_directory() ? kDirectory : filebuffer::read(entry.path());
            out[name] = content + " @" + std::to_string(st.st_ino);
        }
        return out;
    }

    UsetviewResult run() const { return runUsetview(root(), dir.path()); }

    std::string replaced(std::string text) const {
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"$BIN", binary()}, {"$TWIN", twin()}}) {
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
                text.replace(at, key.size(), value);
        }
        return text;
    }

    TempDir dir;
};

// A run that cannot show the settings: an ERROR, exit status 1, and both
// files exactly as they were.
struct FailureCase {
    const char* name;
    const char* binary;  // nullptr: absent
    const char* twin;
    std::string error;    // $BIN and $TWIN stand for the paths
    std::string notRead;  // a line that must not appear ("" for none)
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class UsetviewFailure : public Usetview, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UsetviewFailure, LogsAnErrorExitsOneAndChangesNothing) {
    const FailureCase& c = GetParam();
    if (c.binary) place(binary(), c.binary);
    if (c.twin) place(twin(), c.twin);
    const auto before = files();

    const UsetviewResult r = run();
    EXPECT_EQ(r.exitCode, 1) << r.output;
    const std::string error = replaced(c.error);
    EXPECT_EQ(severityOf(r.output, error), 'E') << r.output;
    if (!c.notRead.empty()) {
        EXPECT_EQ(r.output.find(replaced(c.notRead)), std::string::npos) << r.output;
    }
    EXPECT_EQ(files(), before);
}

const std::string kValidTwin = jsonOf(other());
const std::string kValidBinary = sample().SerializeAsString();
// One byte more than the service reads: refused whatever it holds.
const std::string kOversized(settingsfile::kMaxBytes + 1, ' ');

INSTANTIATE_TEST_SUITE_P(
    Cases, UsetviewFailure,
    ::testing::Values(
        FailureCase{"NeitherFile", nullptr, nullptr, "file not found: $BIN, $TWIN", "Load Uset config from"},
        // The binary file wins even when it is unusable: no fall-back to the twin.
        FailureCase{"EmptyBinaryBesideValidTwin", "", kValidTwin.c_str(), "usetting file empty: $BIN",
                    "Load Uset config from $TWIN"},
        FailureCase{"BinaryNotAMessageBesideValidTwin",
                    "\x0a\x05"
                    "ab",
                    kValidTwin.c_str(), "parse failed.", "Load Uset config from $TWIN"},
        FailureCase{"BinaryIsADirectory", kDirectory.c_str(), kValidTwin.c_str(),
                    "cannot read $BIN: not a regular file (directory)", "Load Uset config from $TWIN"},
        // The twin alone: unknown members, broken and empty JSON are refused.
        FailureCase{"TwinWithUnknownMember", nullptr, "{\"landscape\": true, \"colour\": 1}", "parse failed.",
                    ""},
        FailureCase{"TwinNotJson", nullptr, "{\"landscape\": ", "parse failed.", ""},
        FailureCase{"EmptyTwin", nullptr, "", "parse failed.", ""},
        FailureCase{"TwinIsADirectory", nullptr, kDirectory.c_str(),
                    "cannot read $TWIN: not a regular file (directory)", ""},
        FailureCase{"OversizedBinaryBesideValidTwin", kOversized.c_str(), kValidTwin.c_str(),
                    "cannot read $BIN: larger than 4194304 bytes", "Load Uset config from $TWIN"},
        FailureCase{"OversizedTwin", nullptr, kOversized.c_str(),
                    "cannot read $TWIN: larger than 4194304 bytes", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The binary file is shown, written over the twin in the schema's names with
// every primitive field, and removed; the next run shows the twin and writes
// nothing.
struct ConversionCase {
    const char* name;
    const char* twinBefore;  // nullptr: absent
};

void PrintTo(const ConversionCase& c, std::ostream* os) {
    *os << c.name;
}

class UsetviewConversion : public Usetview, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(UsetviewConversion, WritesTheTwinRemovesTheBinaryAndASecondRunWritesNothing) {
    place(binary(), kValidBinary);
    if (GetParam().twinBefore) place(twin(), GetParam().twinBefore);

    const UsetviewResult first = run();
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(severityOf(first.output, "Load Uset config from " + binary()), 'W') << first.output;
    EXPECT_FALSE(fs::exists(binary()));
    const std::string text = filebuffer::read(twin());
    USettings::AiAllSettings back;
    ASSERT_TRUE(parseStrict(text, back)) << text;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, sample())) << text;
    // Indented, the schema's names, and the defaults of set messages printed.
    for (const std::string member :
         {"\n \"landscape\": false,", "\"landscape_boot\": true", "\"pan_limit_min\": -30",
          "\"left_hand\": false", "\"gimbal_degree_as_euler\": false", "\"pan\": 0", "\"name\": \"\"",
          "\"actions\": \"\""}) {
        EXPECT_NE(text.find(member), std::string::npos) << member << " in\n" << text;
    }
    EXPECT_EQ(text.find("landscapeBoot"), std::string::npos) << text;
    // What was written is what was logged, after a line break.
    EXPECT_NE(first.output.find("] \n" + text), std::string::npos) << first.output;
    struct stat st {};
    ASSERT_EQ(::stat(twin().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(files().size(), 2u) << "only the twin and the lock file, no temporary file";
    EXPECT_TRUE(fs::exists(binary() + SiblingLock::kLockSuffix));

    const auto before = files();
    const UsetviewResult second = run();
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(severityOf(second.output, "Load Uset config from " + twin()), 'W') << second.output;
    EXPECT_NE(second.output.find("] \n" + text), std::string::npos) << second.output;
    EXPECT_EQ(files(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsetviewConversion,
                         ::testing::Values(ConversionCase{"BinaryOnly", nullptr},
                                           ConversionCase{"BinaryBesideAnotherTwin", kValidTwin.c_str()},
                                           ConversionCase{"BinaryBesideBrokenTwin", "{not json"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Usetview, AllDefaultsAreStillPrinted) {
    USettings::AiAllSettings s;
    s.mutable_landscape()->set_value(false);  // a wrapper at its default: the bytes are not empty
    s.mutable_portrait_settings()->mutable_handpose_options();
    place(binary(), s.SerializeAsString());
    const UsetviewResult r = run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string text = filebuffer::read(twin());
    EXPECT_NE(text.find("\"landscape\": false"), std::string::npos) << text;
    EXPECT_NE(text.find("\"handpose_options\": {"), std::string::npos) << text;
    EXPECT_NE(text.find("\"action_map\": {}"), std::string::npos) << text;
}

// A twin that cannot be written (a full or read-only disk, here a directory
// in its place) must not cost the binary file, the only good copy.
TEST_F(Usetview, TwinThatCannotBeWrittenKeepsTheBinaryFile) {
    place(binary(), kValidBinary);
    place(twin(), kDirectory);
    const auto before = files();
    const UsetviewResult r = run();
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_EQ(severityOf(r.output, "cannot write the JSON twin, " + binary() + " is kept: rename of "), 'E')
        << r.output;
    EXPECT_EQ(files(), before) << "the binary file, the directory and no temporary file";
}

TEST_F(Usetview, TwinAloneIsShownAndLeftAsItIs) {
    place(twin(), kValidTwin);
    const auto before = files();
    const UsetviewResult r = run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(severityOf(r.output, "Load Uset config from " + twin()), 'W') << r.output;
    EXPECT_NE(r.output.find("\"master_enable\": true"), std::string::npos) << r.output;
    EXPECT_EQ(files(), before);
}

// The service renames a new binary file in while the viewer converts the old
// one: the viewer waits for the lock the service holds, sees the new file and
// keeps it.
TEST_F(Usetview, BinaryFileReplacedDuringTheConversionIsKept) {
    place(binary(), kValidBinary);
    const std::string newer = other().SerializeAsString();
    std::unique_ptr<ChildProcess> proc;
    {
        const SiblingLock serviceWriting(binary(), 0);
        ASSERT_TRUE(serviceWriting.locked()) << serviceWriting.error();
        proc = startUsetview(root(), dir.path());
        // The twin is written before the lock is asked for.
        ASSERT_TRUE(eventually([&] { return fs::exists(twin()); })) << proc->output();
        ASSERT_TRUE(filebuffer::write(binary(), newer, false));
    }
    int status = 0;
    ASSERT_TRUE(proc->wait(2000, status)) << proc->output();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << proc->output();
    EXPECT_EQ(severityOf(proc->output(), binary() + " is kept: the service replaced it"), 'E')
        << proc->output();
    EXPECT_EQ(filebuffer::read(binary()), newer);
}

// A service stuck holding its lock costs the viewer a bounded wait, and the
// binary file stays.
TEST_F(Usetview, LockHeldTooLongKeepsTheBinaryFile) {
    place(binary(), kValidBinary);
    const SiblingLock stuckService(binary(), 0);
    ASSERT_TRUE(stuckService.locked()) << stuckService.error();
    const UsetviewResult r = run();
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_EQ(severityOf(r.output, binary() + " is kept: " + binary() + SiblingLock::kLockSuffix +
                                       " is held by another process"),
              'E')
        << r.output;
    EXPECT_EQ(filebuffer::read(binary()), kValidBinary);
}

class UsetviewLockPath : public Usetview, public ::testing::WithParamInterface<NotRegular> {};

// Whatever stands at the lock path in place of a regular file (a FIFO would
// stall a plain open until a writer came), the viewer gives up at once,
// keeps the binary file and says why.
TEST_P(UsetviewLockPath, NotARegularFileThereKeepsTheBinaryFileAtOnce) {
    place(binary(), kValidBinary);
    const std::string lockPath = binary() + SiblingLock::kLockSuffix;
    const Placed placed = placeNotRegular(GetParam(), lockPath);
    if (!placed.allowed) GTEST_SKIP() << placed.whyNot;
    ASSERT_TRUE(placed.made) << placed.whyNot;

    const auto proc = startUsetview(root(), dir.path());
    int status = 0;
    // A few file operations (stretched by the slow-down factor); well under
    // the 2 s the viewer may wait for a lock that another process holds.
    const bool ended = proc->wait(1000, status);
    ASSERT_TRUE(ended) << "usetview did not end\n" << proc->output();
    ASSERT_TRUE(WIFEXITED(status)) << proc->output();
    EXPECT_EQ(WEXITSTATUS(status), 1) << proc->output();
    EXPECT_EQ(severityOf(proc->output(), binary() + " is kept: " + lockRefusal(lockPath, GetParam())), 'E')
        << proc->output();
    EXPECT_EQ(filebuffer::read(binary()), kValidBinary);
    EXPECT_TRUE(stillThere(GetParam(), lockPath));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UsetviewLockPath, ::testing::ValuesIn(kEveryNotRegular),
                         [](const auto& info) { return testNameOf(info.param); });

// Nothing but --help is taken; anything else is refused before a file is
// looked at.
TEST_F(Usetview, HelpPrintsTheUsageAndAnyOtherArgumentIsRefused) {
    place(binary(), kValidBinary);
    const auto before = files();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const Case kCases[] = {{{"--help"}, 0}, {{"-h"}, 0}, {{"--bogus"}, 2}, {{"--help", "extra"}, 2}};
    for (const auto& c : kCases) {
        const UsetviewResult r = runUsetview(root(), dir.path(), c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << r.output;
        for (const std::string text :
             {"usage: usetview [--help]", "$VORDA_APP_ROOT/app/private/ai/userSetting.pb.bin", "JSON twin",
              "removes the binary file", "4 MiB"}) {
            EXPECT_NE(r.output.find(text), std::string::npos) << text << " in\n" << r.output;
        }
        EXPECT_EQ(r.output.find("Load Uset config"), std::string::npos) << r.output;
        EXPECT_EQ(files(), before);
    }
}

}  // namespace
