// A capped log file: a regular file is rotated at its cap; a path the user
// pointed somewhere else (a link, a FIFO, a device) is written through as it
// is and never renamed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "kelo_core/Helper.h"
#include "sim/RotatingFile.h"
#include "support/LogCapture.h"
#include "support/NotRegularFiles.h"
#include "support/TempDir.h"

using devsim::RotatingFile;

namespace {

constexpr uint64_t kCap = 64;
// Ten lines of 20 bytes with their newlines: three times the cap.
constexpr int kLines = 10;
const std::string kLine(19, 'x');

std::string everyLine() {
    std::string all;
    for (int i = 0; i < kLines; ++i) all += kLine + "\n";
    return all;
}

void writeLines(RotatingFile& file) {
    for (int i = 0; i < kLines; ++i) file.writeLine(kLine);
}

// Reads a FIFO to its end from a thread of its own: the other end of a
// `--trace=<fifo>`. The reader's open lets the writer's go on.
class FifoReader {
public:
    explicit FifoReader(const std::string& path)
        : path_(path), thread_([this, path] {
              const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
              if (fd < 0) return;
              char buffer[256];
              ssize_t n = 0;
              while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
                  if (n > 0) got_.append(buffer, static_cast<size_t>(n));
              }
              ::close(fd);
          }) {}
    ~FifoReader() { join(); }
    // What went through, once the writer closed its end.
    const std::string& got() {
        join();
        return got_;
    }

private:
    void join() {
        if (!thread_.joinable()) return;
        // A writer that never came (a failed test) would hold the reader's open.
        releaseFifoReader(path_);
        thread_.join();
    }
    const std::string path_;
    std::string got_;
    std::thread thread_;
};

}  // namespace

TEST(RotatingFileTest, ARegularFileBeginsAloneAndRotatesAtItsCap) {
    TempDir dir;
    const std::string path = dir.path() + "/trace.jsonl";
    dir.write("trace.jsonl", "an earlier run's line\n");
    dir.write("trace.jsonl.1", "an earlier run's older line\n");
    RotatingFile file(path, kCap);
    EXPECT_TRUE(file.rotates());
    // Before any line: the older file of the run before is already gone.
    EXPECT_EQ(namesStartingWith(dir.path(), "trace"), (std::set<std::string>{"trace.jsonl"}));
    EXPECT_EQ(filebuffer::read(path), "");

    writeLines(file);
    EXPECT_EQ(namesStartingWith(dir.path(), "trace"),
              (std::set<std::string>{"trace.jsonl", "trace.jsonl.1"}));
    // Four lines reach the cap: the tenth line's file holds two.
    EXPECT_EQ(filebuffer::read(path + ".1"), everyLine().substr(0, 4 * 20));
    EXPECT_EQ(filebuffer::read(path), everyLine().substr(0, 2 * 20));
}

// Writes three times the cap through `path`, which holds something other
// than a regular file of that `kind`, and checks that it was left as it was:
// one warning, the user's own log.1 beside it untouched, no file added.
void writeThrough(const TempDir& dir, const std::string& path, const std::string& kind) {
    {
        LogCapture log;
        RotatingFile file(path, kCap);
        EXPECT_FALSE(file.rotates());
        writeLines(file);
        EXPECT_EQ(log.find(path + " is a " + kind + ", not a regular file", google::GLOG_WARNING).size(), 1u);
    }
    EXPECT_EQ(filebuffer::read(path + ".1"), "the user's own\n");
    EXPECT_EQ(namesStartingWith(dir.path(), "log"), (std::set<std::string>{"log", "log.1"}));
}

TEST(RotatingFileTest, ASymlinkIsWrittenThroughToItsTargetAndNeverRenamed) {
    TempDir dir;
    const std::string path = dir.path() + "/log";
    const std::string target = dir.path() + "/target";
    dir.write("log.1", "the user's own\n");
    dir.write("target", "");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

    writeThrough(dir, path, "symbolic link");
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(std::filesystem::read_symlink(path), target);
    EXPECT_EQ(filebuffer::read(target), everyLine());
}

class RotatingFileThrough : public ::testing::TestWithParam<NotRegular> {};

TEST_P(RotatingFileThrough, IsWrittenAsItIsAndNeverRenamed) {
    TempDir dir;
    const std::string path = dir.path() + "/log";
    // The user's own file beside it, which a rotation would replace.
    dir.write("log.1", "the user's own\n");
    const Placed placed = placeNotRegular(GetParam(), path);
    if (!placed.allowed) GTEST_SKIP() << placed.whyNot;
    ASSERT_TRUE(placed.made) << placed.whyNot;
    std::unique_ptr<FifoReader> reader;
    if (GetParam() == NotRegular::Fifo) reader = std::make_unique<FifoReader>(path);

    writeThrough(dir, path, kindOf(GetParam()));
    EXPECT_TRUE(stillThere(GetParam(), path));
    if (reader) {
        EXPECT_EQ(reader->got(), everyLine());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RotatingFileThrough, ::testing::Values(NotRegular::Fifo, NotRegular::Device),
                         [](const ::testing::TestParamInfo<NotRegular>& info) {
                             return testNameOf(info.param);
                         });
