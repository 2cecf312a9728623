// The frame dumps' disk bounds on real files in a temporary directory, on a
// manual clock: one requested pair a second, the newest pairs kept, and
// nothing removed that this object did not make.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "Pipelines/FrameDumps.h"
#include "kelo_core/Clock.h"
#include "kelo_core/ImageYuv420sp.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Members are initialised in declaration order. `dumps` uses `dir.path()` and the counter in its
// initialiser, so both must stay declared above it.
class FrameDumpsTest : public ::testing::Test {
protected:
    // Writes a requested pair once it is due, stepping the clock a second.
    void writePair() {
        // Moves a full second on, so the one-second interval has passed before each write.
        time.advance_ms(1000);
        ASSERT_TRUE(dumps.due());
        dumps.write_requested(&large, small);
    }

    timesource::ManualTime time;
    TempDir dir;
    // One time text per pair, in order: "T1", "T2", ...
    int pairsNamed = 0;
    // The time texts start at T1, so the first pair's files are ai_frame_large_T1.jpg and
    // ai_frame_small_T1.jpg.
    FrameDumps dumps{dir.path(), [this] { return "T" + std::to_string(++pairsNamed); }};
    ImageYuv420sp large{64, 48};
    ImageYuv420sp small{32, 24};
};

TEST_F(FrameDumpsTest, ARequestedPairIsWrittenAtMostOnceASecond) {
    LogCapture log;
    // The very first request is due without any waiting.
    ASSERT_TRUE(dumps.due());
    dumps.write_requested(&large, small);
    EXPECT_EQ(namesStartingWith(dir.path(), FrameDumps::kLargePrefix).size(), 1u);
    EXPECT_EQ(namesStartingWith(dir.path(), FrameDumps::kSmallPrefix).size(), 1u);
    EXPECT_TRUE(log.contains("Save large frame to " + dir.path() + "/ai_frame_large_", google::GLOG_WARNING));
    EXPECT_TRUE(log.contains("Save small frame to " + dir.path() + "/ai_frame_small_", google::GLOG_WARNING));

    struct Step {
        double advanceMs;
        bool due;
    };
    // After a write, 0 ms and then 999 ms more are not enough. The next 1 ms, 1000 ms in total,
    // makes the next request due.
    const Step kSteps[] = {{0, false}, {999, false}, {1, true}};
    for (const Step& s : kSteps) {
        time.advance_ms(s.advanceMs);
        EXPECT_EQ(dumps.due(), s.due) << "after " << s.advanceMs << " ms more";
    }
}

TEST_F(FrameDumpsTest, OnlyTheNewestPairsStay) {
    std::set<std::string> first;
    // The file counts grow by one pair per write until `kKeptPairs`, then stay there. By the end,
    // both files of the first pair are gone.
    for (size_t i = 0; i < FrameDumps::kKeptPairs + 5; ++i) {
        writePair();
        if (i == 0) first = namesStartingWith(dir.path(), "ai_frame_");
        EXPECT_EQ(namesStartingWith(dir.path(), FrameDumps::kLargePrefix).size(),
                  std::min(i + 1, FrameDumps::kKeptPairs));
        EXPECT_EQ(namesStartingWith(dir.path(), FrameDumps::kSmallPrefix).size(),
                  std::min(i + 1, FrameDumps::kKeptPairs));
    }
    ASSERT_EQ(first.size(), 2u);
    for (const auto& name : first) EXPECT_FALSE(fs::exists(dir.path() + "/" + name)) << name;
}

TEST_F(FrameDumpsTest, APairWithoutLargeImageCountsAsOnePair) {
    for (size_t i = 0; i < FrameDumps::kKeptPairs + 1; ++i) {
        time.advance_ms(1000);
        // Even passes write only a small image, yet they still take a pair slot. After
        // `kKeptPairs` + 1 writes the small-only pass 0 is evicted, and the large images left are
        // those of the odd passes.
        dumps.write_requested(i % 2 ? &large : nullptr, small);
    }
    EXPECT_EQ(namesStartingWith(dir.path(), FrameDumps::kSmallPrefix).size(), FrameDumps::kKeptPairs);
    EXPECT_EQ(namesStartingWith(dir.path(), FrameDumps::kLargePrefix).size(), FrameDumps::kKeptPairs / 2);
}

TEST_F(FrameDumpsTest, FilesItDidNotMakeAreNeverRemoved) {
    // Another process's dump, a user's file, and a link to a file elsewhere,
    // all with the dump names.
    const std::string elsewhere = dir.write("elsewhere/keep.txt", "keep");
    // The foreign names include T0, which the naming function never produces because it starts at
    // T1.
    dir.write("ai_frame_large_2000-01-01 00:00:00.000.jpg", "other");
    dir.write("ai_frame_small_2000-01-01 00:00:00.000.jpg", "other");
    dir.write("ai_frame_small_T0.jpg", "other");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (dir.path() + "/ai_frame_large_link.jpg").c_str()), 0);
    const auto foreign = namesStartingWith(dir.path(), "ai_frame_");

    for (size_t i = 0; i < 2 * FrameDumps::kKeptPairs; ++i) writePair();
    const auto left = namesStartingWith(dir.path(), "ai_frame_");
    for (const auto& name : foreign) EXPECT_TRUE(left.count(name)) << name;
    // After `2 * kKeptPairs` writes, exactly `kKeptPairs` pairs of this object's own files remain
    // beside all the foreign ones. The file behind the link still holds its 4 bytes.
    EXPECT_EQ(left.size(), foreign.size() + 2 * FrameDumps::kKeptPairs);
    EXPECT_EQ(fs::file_size(elsewhere), 4u);
}

TEST_F(FrameDumpsTest, ANameThatIsTakenIsNeitherWrittenNorLaterRemoved) {
    // A link to someone's file sits at the name the next large dump takes.
    const std::string victim = dir.write("elsewhere/victim.txt", "victim");
    const std::string taken = dir.path() + "/ai_frame_large_T1.jpg";
    ASSERT_EQ(::symlink(victim.c_str(), taken.c_str()), 0);
    LogCapture log;
    // The large dump refuses the taken name and logs an error, but the small image of the pair is
    // still written.
    dumps.write_requested(&large, small);
    EXPECT_TRUE(log.contains("cannot save " + taken, google::GLOG_ERROR));
    EXPECT_TRUE(fs::exists(dir.path() + "/ai_frame_small_T1.jpg"));

    // The pair ages out by its small file only. The link at the taken name stays, and the victim
    // keeps its 6 bytes.
    for (size_t i = 0; i < FrameDumps::kKeptPairs; ++i) writePair();
    EXPECT_FALSE(fs::exists(dir.path() + "/ai_frame_small_T1.jpg"));
    EXPECT_TRUE(fs::is_symlink(taken));
    EXPECT_EQ(fs::file_size(victim), 6u);
}

TEST_F(FrameDumpsTest, RemovalTakesALinkInAFilesPlaceNotWhatItPointsTo) {
    const std::string victim = dir.write("elsewhere/victim.txt", "victim");
    dumps.write_requested(&large, small);
    const auto mine = namesStartingWith(dir.path(), "ai_frame_");
    ASSERT_EQ(mine.size(), 2u);
    for (const auto& name : mine) {
        const std::string path = dir.path() + "/" + name;
        // Each of its own files is replaced by a link to the victim under the same name. Eviction
        // must remove the link itself.
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    }
    for (size_t i = 0; i < FrameDumps::kKeptPairs; ++i) writePair();
    for (const auto& name : mine) EXPECT_FALSE(fs::is_symlink(dir.path() + "/" + name)) << name;
    EXPECT_EQ(fs::file_size(victim), 6u);
}

TEST_F(FrameDumpsTest, TheEvidenceOfAFailedCheckIgnoresTheIntervalAndCountsAsAPair) {
    dumps.write_requested(&large, small);
    // `write` ignores the interval: it goes through right after a request, adds pair T2 and leaves
    // `due()` false.
    dumps.write(&large, small);
    EXPECT_FALSE(dumps.due());
    EXPECT_EQ(namesStartingWith(dir.path(), FrameDumps::kSmallPrefix).size(), 2u);
    // Filling up to `kKeptPairs` pairs keeps T1, and one more pair evicts T1 but not T2. So the
    // unrequested write counted as a pair.
    for (size_t i = 2; i < FrameDumps::kKeptPairs; ++i) writePair();
    EXPECT_TRUE(fs::exists(dir.path() + "/ai_frame_small_T1.jpg"));
    writePair();
    EXPECT_FALSE(fs::exists(dir.path() + "/ai_frame_small_T1.jpg"));
    EXPECT_TRUE(fs::exists(dir.path() + "/ai_frame_small_T2.jpg"));
}

}  // namespace
