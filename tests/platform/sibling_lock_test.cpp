// The settings file's advisory lock on real files in a temporary directory:
// what it locks, and what it refuses at once at its path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "kelo_core/Helper.h"
#include "kelo_core/SiblingLock.h"
#include "support/NotRegularFiles.h"
#include "support/Slowdown.h"
#include "support/TempDir.h"

namespace {

// A refusal takes an open and an fstat; this leaves room for a busy machine.
const auto kDeadline = testsupport::scaled(std::chrono::milliseconds(500));

// True when another open file of `path` can take the lock now.
bool freeToLock(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST(SiblingLock, LocksARegularFileAndMakesItWhenMissing) {
    TempDir dir;
    const std::string settings = dir.path() + "/settings.bin";
    const std::string lockPath = settings + SiblingLock::kLockSuffix;
    {
        const SiblingLock lock(settings, 0);
        ASSERT_TRUE(lock.locked()) << lock.error();
        struct stat st {};
        ASSERT_EQ(::lstat(lockPath.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_FALSE(freeToLock(lockPath));
    }
    EXPECT_TRUE(freeToLock(lockPath)) << "released when the lock ends";
    const SiblingLock again(settings, 0);
    EXPECT_TRUE(again.locked()) << again.error();
}

// A link is not followed, so its target is not locked in the lock's name.
TEST(SiblingLock, LinkAtThePathIsRefusedAndItsTargetLeftAlone) {
    TempDir dir;
    const std::string settings = dir.path() + "/settings.bin";
    const std::string target = dir.write("elsewhere", "kept");
    ASSERT_EQ(::symlink(target.c_str(), (settings + SiblingLock::kLockSuffix).c_str()), 0);
    const SiblingLock lock(settings, 1000);
    EXPECT_FALSE(lock.locked());
    EXPECT_EQ(lock.error(),
              "cannot open " + settings + SiblingLock::kLockSuffix + ": Too many levels of symbolic links");
    EXPECT_TRUE(freeToLock(target));
    EXPECT_EQ(filebuffer::read(target), "kept");
}

class SiblingLockPath : public ::testing::TestWithParam<NotRegular> {};

// Whatever is not a regular file is refused without waiting (a FIFO would
// stall a plain open until a writer came), is left as it is, and the reason
// names it.
TEST_P(SiblingLockPath, NotARegularFileIsRefusedAtOnce) {
    TempDir dir;
    const std::string settings = dir.path() + "/settings.bin";
    const std::string lockPath = settings + SiblingLock::kLockSuffix;
    const Placed placed = placeNotRegular(GetParam(), lockPath);
    if (!placed.allowed) GTEST_SKIP() << placed.whyNot;
    ASSERT_TRUE(placed.made) << placed.whyNot;

    std::unique_ptr<SiblingLock> lock;
    // The wait for a held lock is long here: a refusal must not spend it.
    const bool prompt = endsWithin(
        kDeadline, [&] { lock = std::make_unique<SiblingLock>(settings, 60000); },
        [&] { releaseFifoReader(lockPath); });
    EXPECT_TRUE(prompt) << "blocked at the open";
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->locked());
    EXPECT_EQ(lock->error(), lockRefusal(lockPath, GetParam()));
    EXPECT_TRUE(stillThere(GetParam(), lockPath));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SiblingLockPath, ::testing::ValuesIn(kEveryNotRegular),
                         [](const auto& info) { return testNameOf(info.param); });

}  // namespace
