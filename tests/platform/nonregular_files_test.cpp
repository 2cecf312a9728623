// The configuration, enum and parameter loaders meet paths that are not
// regular files: a FIFO (opening it for reading would wait for a writer),
// /dev/zero (which never ends) and a directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "kelo_core/Helper.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/ParamStore.h"
#include "support/LogCapture.h"
#include "support/Slowdown.h"
#include "support/TempDir.h"

namespace {

// A refusal takes an open and an fstat; this leaves room for a busy machine.
const auto kDeadline = testsupport::scaled(std::chrono::seconds(1));

// Runs `attempt` on a thread of its own and ends the process with what it
// returned on stderr (exit code 0), or with "still blocked" (exit code 2)
// when it has not finished by the deadline; `scratch` is removed first. Used
// as a death-test statement, so that a loader that blocks fails the test
// instead of hanging the suite, and so that each load meets fresh
// process-wide stores.
[[noreturn]] void runWithDeadline(const std::function<std::string()>& attempt, const std::string& scratch) {
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = done->get_future();
    std::thread([attempt, done] { done->set_value(attempt()); }).detach();
    const bool finished = result.wait_for(kDeadline) == std::future_status::ready;
    // The process ends without unwinding, so its temporary directory goes now.
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    if (!finished) {
        std::fputs("still blocked at the deadline\n", stderr);
        std::_Exit(2);
    }
    std::fputs((result.get() + "\n").c_str(), stderr);
    std::_Exit(0);
}

// The ERROR lines logged while `load` runs, one per line.
std::string errorsOf(const std::function<void()>& load) {
    LogCapture log;
    load();
    std::string out;
    for (const auto& line : log.lines()) {
        if (line.severity == google::GLOG_ERROR) out += line.text + "\n";
    }
    return out;
}

std::string escapeRegex(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

TEST(NonRegularFilesDeathTest, EveryLoaderRefusesThemQuickly) {
    // Each child runs this test afresh, with its own temporary directory, so
    // the expected lines name the files by their last part only.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() + "/fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir.path() + "/directory.json").c_str(), 0700), 0);

    struct Target {
        std::string path;
        std::string name;  // the end of the path
        const char* kind;
    };
    const Target kTargets[] = {
        {dir.path() + "/fifo.json", "/fifo.json", "FIFO"},
        {"/dev/zero", "/dev/zero", "character device"},
        {dir.path() + "/directory.json", "/directory.json", "directory"},
    };
    struct Loader {
        const char* subject;                           // how the loader's ERROR line names the file
        std::function<bool(const std::string&)> load;  // true when it loaded
    };
    const Loader kLoaders[] = {
        {"configuration file",
         [](const std::string& path) { return !!produce_DatabaseJson(path, false, 0); }},
        {"enum file", [](const std::string& path) { return singleton_EnumStore(path, false, 0)->loaded(); }},
        // A parameter store that cannot be read is an empty store, not a
        // failure: only its ERROR line tells.
        {"parameter store",
         [](const std::string& path) {
             singleton_ParamStore(path, false, 0, true);
             return false;
         }},
    };
    for (const auto& loader : kLoaders) {
        for (const auto& target : kTargets) {
            const auto attempt = [&] {
                bool loaded = false;
                const std::string errors = errorsOf([&] { loaded = loader.load(target.path); });
                return (loaded ? "loaded\n" : "") + errors;
            };
            const std::string expected =
                escapeRegex(std::string(loader.subject) + " ") + "[^\n]*" +
                escapeRegex(target.name + " cannot be read: not a regular file (" + target.kind + ")");
            EXPECT_EXIT(runWithDeadline(attempt, dir.path()), ::testing::ExitedWithCode(0), expected)
                << loader.subject << " on " << target.path;
        }
    }
}

TEST(FileBuffer, ReadsRegularFilesWhole) {
    TempDir dir;
    std::string large(200 * 1024, 'x');  // more than one read's worth
    large[1000] = '\0';
    struct Case {
        const char* name;
        std::string path;
        bool ok;
        std::string bytes;  // when ok
        std::string error;  // when not
    };
    const Case kCases[] = {
        {"regular", dir.write("large.bin", large), true, large, ""},
        {"empty", dir.write("empty.json", ""), true, "", ""},
        {"missing", dir.path() + "/missing.json", false, "", "No such file or directory"},
        {"directory", dir.path(), false, "", "not a regular file (directory)"},
    };
    for (const auto& c : kCases) {
        std::string bytes = "stale";
        std::string error;
        EXPECT_EQ(filebuffer::read_regular(c.path, bytes, error), c.ok) << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;
        if (!c.ok) {
            EXPECT_EQ(error, c.error) << c.name;
        }
        EXPECT_EQ(filebuffer::read(c.path), c.bytes) << c.name;
    }
    // Files under /proc report a size of 0 and still have content.
    EXPECT_NE(filebuffer::read("/proc/self/status").find("Name:"), std::string::npos);
}

TEST(FileBuffer, BoundedReadRefusesAFileOneBytePastTheLimit) {
    TempDir dir;
    constexpr size_t kLimit = 100 * 1024;  // more than one read's worth
    const std::string atLimit(kLimit, 'x');
    const std::string sparse = dir.write("sparse.bin", "");
    std::filesystem::resize_file(sparse, size_t{1} << 30);  // 1 GiB of holes: never read
    struct Case {
        const char* name;
        std::string path;
        size_t limit;
        bool ok;
    };
    const Case kCases[] = {
        {"at the limit", dir.write("at.bin", atLimit), kLimit, true},
        {"one byte past", dir.write("past.bin", atLimit + "y"), kLimit, false},
        {"sparse and huge", sparse, kLimit, false},
        // Reports a size of 0 and has more: stands for a file that grew
        // after it was looked at, and is still refused at the limit.
        {"larger than it says", "/proc/self/status", 100, false},
    };
    for (const auto& c : kCases) {
        std::string bytes = "stale";
        std::string error;
        EXPECT_EQ(filebuffer::read_regular(c.path, bytes, error, c.limit), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(bytes.size(), c.limit) << c.name;
            continue;
        }
        EXPECT_EQ(error, "larger than " + std::to_string(c.limit) + " bytes") << c.name;
        EXPECT_TRUE(bytes.empty()) << c.name;
        EXPECT_LE(bytes.capacity(), c.limit + 1) << c.name;
    }
}

TEST(FileBuffer, StampOfTheReadFileChangesWhenTheFileIsReplaced) {
    TempDir dir;
    const std::string path = dir.write("settings.bin", "first");
    std::string bytes;
    std::string error;
    filebuffer::Stamp read;
    ASSERT_TRUE(filebuffer::read_regular(path, bytes, error, 100, &read)) << error;
    filebuffer::Stamp now;
    ASSERT_TRUE(filebuffer::stamp_of(path, now));
    EXPECT_EQ(now, read);
    // The same bytes renamed over it are another file.
    ASSERT_TRUE(filebuffer::write(path, "first", false));
    ASSERT_TRUE(filebuffer::stamp_of(path, now));
    EXPECT_NE(now, read);
    EXPECT_FALSE(filebuffer::stamp_of(dir.path() + "/missing", now));
}
