// The real vordad beside a camera ring written by the test, the way a
// hostile or broken camera would write it: a small image the detectors
// cannot take, a nonsense published sequence, a file cut short under the
// reader, a flapping sequence, a bad ring made while the service waits. The
// worker lives through each, logs a bounded amount and reads the next good
// frame or ring.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

#include "kelo_core/LogLimit.h"
#include "kelo_util/FrameRing.h"
#include "main/VordadFixture.h"
#include "support/Eventually.h"

namespace {

using namespace framering;

// What the service's detectors bind: the catalogue in deploy/ has 512 x 288
// networks (288 x 512 in portrait).
constexpr ImageGeometry kLarge{640, 360, 640}, kSmall{512, 288, 512};
// Room in a slot for the largest small image a case writes.
constexpr ImageGeometry kSmallRoom{640, 360, 640};

// The camera's end of the ring, made under a temporary name and renamed into
// place as a camera does.
class CameraRing {
public:
    CameraRing(const std::string& path, PaceMode pace) {
        RingHeader h;
        h.slotCount = 3;
        h.pace = pace;
        h.fps = 30;
        h.slotSize = static_cast<uint32_t>(slot_size_for(kLarge, kSmallRoom, 0));
        std::string why;
        ring_ = RingFile::create(path, h, why);
        EXPECT_TRUE(ring_) << why;
    }

    void write(uint64_t seq, ImageGeometry small = kSmall) {
        uint8_t* slot = ring_->slot(seq);
        store_release(slot + kOffSequence, 0);
        SlotInfo info;
        info.timeUs = static_cast<int64_t>(seq) * 33333;
        info.large = kLarge;
        info.small = small;
        info.viewBox = BoundBox<float>(0, 0, 1, 1);
        write_slot_fields(slot, info);
        std::memset(slot + kSlotHeaderSize, 0x80, kLarge.bytes() + small.bytes());
        store_release(slot + kOffSequence, seq);
        publish(seq);
    }
    void publish(uint64_t seq) {
        store_release(ring_->data() + kOffPublished, seq);
        wake_all(ring_->data() + kOffPublished);
    }
    uint64_t acknowledged() const { return load_acquire(ring_->data() + kOffAcknowledged); }

private:
    std::unique_ptr<RingFile> ring_;
};

// User plus system CPU time of the worker's thread named `name`, in clock
// ticks; -1 when there is no such thread.
long threadTicks(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string comm = filebuffer::read(task.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm != name) continue;
        const std::string stat = filebuffer::read(task.path().string() + "/stat");
        // Fields after the parenthesised name: state is the 3rd, utime the 14th, stime the 15th.
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        return utime + stime;
    }
    return -1;
}

class FrameRingFaults : public VordadTest {
protected:
    std::string ringPath() const { return dir.path() + "/" + kFileName; }

    void startService() {
        proc = start(makeBinaryRoot());
        ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
        worker = proc->firstChild(kStartMs);
        ASSERT_GT(worker, 0);
    }

    // The worker reads (and, in lock-step, acknowledges) frame `seq`.
    bool acknowledges(const CameraRing& ring, uint64_t seq) {
        return eventually([&] { return ring.acknowledged() >= seq; }, 5000);
    }

    void expectWorkerAlive() {
        EXPECT_FALSE(processGone(worker)) << proc->output();
        EXPECT_EQ(proc->output().find("child exit"), std::string::npos) << proc->output();
        EXPECT_EQ(proc->output().find("child signal"), std::string::npos) << proc->output();
    }

    std::unique_ptr<ChildProcess> proc;
    pid_t worker = 0;
};

TEST_F(FrameRingFaults, ASmallImageTheDetectorsCannotTakeIsRefusedAndTheNextFrameRead) {
    CameraRing ring(ringPath(), PaceMode::LockStep);
    startService();
    const ImageGeometry wrong[] = {{640, 360, 640}, {514, 288, 514}, {512, 290, 512}, {256, 144, 256}};
    uint64_t seq = 0;
    for (const ImageGeometry& g : wrong) {
        const std::string name = std::to_string(g.width) + " x " + std::to_string(g.height);
        ring.write(++seq, g);
        ASSERT_TRUE(acknowledges(ring, seq)) << name << "\n" << proc->output();
        ASSERT_TRUE(proc->waitForOutput("frame " + std::to_string(seq) +
                                            " of the ring refused: small image of " + name +
                                            " cannot feed the networks, which need 288 x 512",
                                        5000))
            << name << "\n"
            << proc->output();
        // The next good frame goes through the pipelines, the detectors included.
        ring.write(++seq);
        ASSERT_TRUE(acknowledges(ring, seq)) << name << "\n" << proc->output();
        ring.write(++seq);
        ASSERT_TRUE(acknowledges(ring, seq)) << name << "\n" << proc->output();
    }
    expectWorkerAlive();
    EXPECT_EQ(occurrences(proc->output(), "of the ring refused"), std::size(wrong));
}

TEST_F(FrameRingFaults, APublishedSequenceOfTheLargestValueRefusesTheRingWithoutABusyThread) {
    {
        CameraRing ring(ringPath(), PaceMode::LockStep);
        startService();
        ring.write(1);
        ring.write(2);
        ASSERT_TRUE(acknowledges(ring, 1)) << proc->output();
        ring.publish(std::numeric_limits<uint64_t>::max());
        ASSERT_TRUE(proc->waitForOutput(
            "published sequence 18446744073709551615 is beyond any a camera reaches", 5000))
            << proc->output();
        // The reader waits for a new ring: its thread sleeps, and says so once.
        const long before = threadTicks(worker, "PipeFrameReader");
        ASSERT_GE(before, 0);
        const auto t0 = std::chrono::steady_clock::now();
        // A spinning thread uses all of the wall time; a waiting one almost
        // none. Watched for two seconds (a slow machine only makes the
        // waiting thread's share smaller).
        long used = 0;
        double wallTicks = 0;
        const auto spinning = [&] {
            used = threadTicks(worker, "PipeFrameReader") - before;
            wallTicks = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() *
                        ::sysconf(_SC_CLK_TCK);
            return wallTicks >= 20 && used >= wallTicks / 2;
        };
        EXPECT_TRUE(staysFalse(spinning, 2000, 50)) << used << " ticks of " << wallTicks;
        RecordProperty("reader_ticks_in_2s", static_cast<int>(used));
        EXPECT_EQ(occurrences(proc->output(), "frame ring refused"), 1u) << proc->output();
    }
    CameraRing fresh(ringPath(), PaceMode::LockStep);
    fresh.write(1);
    fresh.write(2);
    ASSERT_TRUE(acknowledges(fresh, 1)) << proc->output();
    expectWorkerAlive();
}

TEST_F(FrameRingFaults, ARingCutShortUnderTheReaderDoesNotEndTheWorker) {
    {
        CameraRing ring(ringPath(), PaceMode::LockStep);
        startService();
        ring.write(1);
        ASSERT_TRUE(acknowledges(ring, 1)) << proc->output();
        ring.write(2);
        ASSERT_EQ(::truncate(ringPath().c_str(), 0), 0);
        ASSERT_TRUE(proc->waitForOutput("cut short", 5000)) << proc->output();
    }
    // The worker goes on: its monitor still answers, and a new ring is read.
    zmq::context_t ctx(1);
    EXPECT_NE(askMonitor(ctx), "<no reply>");
    CameraRing fresh(ringPath(), PaceMode::LockStep);
    fresh.write(1);
    fresh.write(2);
    ASSERT_TRUE(acknowledges(fresh, 1)) << proc->output();
    expectWorkerAlive();
    EXPECT_EQ(occurrences(proc->output(), "frame ring refused"), 1u) << proc->output();
}

TEST_F(FrameRingFaults, AFlappingSequenceWritesABoundedLog) {
    CameraRing ring(ringPath(), PaceMode::RealTime);
    for (uint64_t seq = 1; seq <= 3; ++seq) ring.write(seq);
    startService();
    ASSERT_TRUE(proc->waitForOutput("reading frame ring", kStartMs)) << proc->output();
    const size_t before = proc->output().size();
    constexpr int kFlips = 10000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int flip = 0; flip < kFlips; ++flip) {
        ring.publish(flip % 2 ? 3 : 1);
        std::this_thread::yield();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A loaded machine may not have run the reader between a flip and the
    // next: it may have seen only frame 3. Once it has read frame 3 (and
    // comes back for the next), the sequence going back is one it cannot miss.
    ring.publish(3);
    ASSERT_TRUE(acknowledges(ring, 3)) << proc->output();
    ring.publish(1);
    // The reader has seen the flapping once its line is out.
    ASSERT_TRUE(eventually([&] { return occurrences(proc->output().substr(before), "went back") >= 1; }))
        << proc->output();
    const std::string written = proc->output().substr(before);
    const size_t lines = occurrences(written, "went back");
    // Ten lines and one count of the rest per second of flapping, and the
    // window after it.
    EXPECT_LE(lines, static_cast<size_t>((seconds + 3) * LogLimiter::kLinesPerWindow)) << seconds << " s";
    EXPECT_GE(lines, 1u);
    RecordProperty("log_bytes_per_10000_flips", static_cast<int>(written.size()));
    RecordProperty("went_back_lines", static_cast<int>(lines));
    RecordProperty("flip_seconds", static_cast<int>(seconds * 1000));
    // Every flip the reader saw, written or held back, for the figure without the limit.
    size_t held = 0;
    for (size_t at = written.find("suppressed "); at != std::string::npos;
         at = written.find("suppressed ", at + 1))
        held += std::strtoul(written.c_str() + at + 11, nullptr, 10);
    RecordProperty("went_back_seen", static_cast<int>(lines + held));
    expectWorkerAlive();
}

TEST_F(FrameRingFaults, ABadRingMadeWhileTheServiceWaitsIsLogged) {
    startService();
    ASSERT_TRUE(proc->waitForOutput("waiting for the frame ring", kStartMs)) << proc->output();
    {
        // Made and spoilt under another name, then renamed into place.
        const std::string spoilt = dir.path() + "/spoilt.ring";
        CameraRing bad(spoilt, PaceMode::LockStep);
        std::string why;
        auto open = RingFile::open(spoilt, why);
        ASSERT_TRUE(open) << why;
        std::memset(open->data() + kOffMagic, 0, 4);
        ASSERT_EQ(::rename(spoilt.c_str(), ringPath().c_str()), 0);
    }
    ASSERT_TRUE(
        proc->waitForOutput("frame ring refused, waiting for a new one: " + ringPath() + ": bad magic", 5000))
        << proc->output();
    CameraRing good(ringPath(), PaceMode::LockStep);
    good.write(1);
    good.write(2);
    ASSERT_TRUE(acknowledges(good, 1)) << proc->output();
    expectWorkerAlive();
}

}  // namespace
