// The frame reader on a real ring file in a temporary directory, written by
// hand the way the camera writes it: frame ids, time stamps, pixels and
// annotations come through; bad and overwritten slots are skipped; a reader
// that fell behind goes on from the newest frame.
#include <gtest/gtest.h>

#include <glog/logging.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kelo_core/Image.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/FrameRing.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace framering;

constexpr uint32_t kLargeW = 64, kLargeH = 36, kSmallW = 32, kSmallH = 18;

// The camera's end of a small ring.
class RingWriter {
public:
    RingWriter(const std::string& path, uint32_t slots, PaceMode pace = PaceMode::RealTime) {
        RingHeader h;
        h.slotCount = slots;
        h.pace = pace;
        h.fps = 30;
        h.slotSize =
            static_cast<uint32_t>(slot_size_for({kLargeW, kLargeH, kLargeW}, {kSmallW, kSmallH, kSmallW}, 4));
        std::string why;
        ring_ = RingFile::create(path, h, why);
        EXPECT_TRUE(ring_) << why;
    }

    // Writes frame `seq` with its luma filled with `seq`, one subject of
    // identity `seq`, and publishes it; `spoil` may change the slot first.
    void write(uint64_t seq, const std::function<void(uint8_t*)>& spoil = nullptr) {
        uint8_t* slot = ring_->slot(seq);
        SlotInfo info;
        info.timeUs = static_cast<int64_t>(seq) * 33333;
        info.large = {kLargeW, kLargeH, kLargeW};
        info.small = {kSmallW, kSmallH, kSmallW};
        info.viewBox = BoundBox<float>(0.1f, 0.1f, 0.9f, 0.9f);
        AnnotatedObject o;
        o.kind = 1;
        o.identity = static_cast<int>(seq);
        o.box = BoundBox<float>(0.4f, 0.3f, 0.6f, 0.9f);
        info.annotations.objects.push_back(o);
        write_slot_fields(slot, info);
        std::memset(slot + kSlotHeaderSize, static_cast<int>(seq), info.large.bytes() + info.small.bytes());
        store_release(slot + kOffSequence, seq);
        if (spoil) spoil(slot);
        store_release(ring_->data() + kOffPublished, seq);
        wake_all(ring_->data() + kOffPublished);
    }
    uint64_t acknowledged() const { return load_acquire(ring_->data() + kOffAcknowledged); }

private:
    std::unique_ptr<RingFile> ring_;
};

struct Fixture {
    TempDir dir;
    std::string path = dir.path() + "/frames.ring";
    std::shared_ptr<FrameDetailDict> details = std::make_shared<FrameDetailDict>();
    FrameReader reader{path, details};
    std::shared_ptr<ResourceImage> large = std::make_shared<ResourceImage>(nullptr, "large");
    std::shared_ptr<ResourceImage> small = std::make_shared<ResourceImage>(nullptr, "small");

    FrameReader::Holder read() { return reader.read(large, small); }
};

TEST(FrameReader, NumbersFramesAndCopiesImagesWithTheirAnnotations) {
    Fixture f;
    RingWriter ring(f.path, 4);
    for (uint64_t seq = 1; seq <= 3; ++seq) ring.write(seq);
    EXPECT_EQ(f.reader.frameId(), -1);
    for (int64_t fid = 0; fid < 3; ++fid) {
        const auto frame = f.read();
        ASSERT_TRUE(frame);
        const uint64_t seq = static_cast<uint64_t>(fid) + 1;
        EXPECT_EQ(frame->fid, fid);
        EXPECT_EQ(f.reader.frameId(), fid);
        EXPECT_EQ(frame->sequence, seq);
        EXPECT_EQ(f.reader.timestamp(), static_cast<int64_t>(seq) * 33333);
        const ImageBase& large = *f.large->image();
        const ImageBase& small = *f.small->image();
        EXPECT_EQ(large.width(), int(kLargeW));
        EXPECT_EQ(small.height(), int(kSmallH));
        EXPECT_EQ(large.luma()[0], seq);
        EXPECT_EQ(small.chroma()[kSmallW * kSmallH / 2 - 1], seq);
        ASSERT_EQ(small.annotations().objects.size(), 1u);
        EXPECT_EQ(small.annotations().objects[0].identity, static_cast<int>(seq));
        EXPECT_EQ(large.annotations().objects[0].box, BoundBox<float>(0.4f, 0.3f, 0.6f, 0.9f));
        FrameDetail detail;
        ASSERT_TRUE(f.details->find(fid, detail));
        EXPECT_EQ(detail.frameNumber, static_cast<int64_t>(seq));
        EXPECT_EQ(detail.viewBox, BoundBox<float>(0.1f, 0.1f, 0.9f, 0.9f));
    }
    EXPECT_TRUE(f.reader.from_camera());
    EXPECT_EQ(f.reader.gap(), 1);
}

TEST(FrameReader, WithoutALargeResourceOnlyTheSmallImageIsCopied) {
    Fixture f;
    RingWriter ring(f.path, 3);
    ring.write(1);
    ASSERT_TRUE(f.reader.read(nullptr, f.small));
    EXPECT_TRUE(f.small->image());
    EXPECT_FALSE(f.large->image());
}

TEST(FrameReader, BadAndOverwrittenSlotsAreSkipped) {
    struct Case {
        const char* name;
        std::function<void(uint8_t*)> spoil;
        uint64_t refused, torn;
    };
    const Case cases[] = {
        {"odd large width", [](uint8_t* s) { le::put32(s + kOffLarge, kLargeW - 1); }, 1, 0},
        {"record count past the slot", [](uint8_t* s) { le::put32(s + kOffRecordCount, kMaxRecords); }, 1, 0},
        {"view box not a number", [](uint8_t* s) { le::put32(s + kOffViewBox, 0x7fc00000); }, 1, 0},
        {"sequence field of another frame", [](uint8_t* s) { store_release(s + kOffSequence, 2 + 4); }, 0, 1},
    };
    for (const Case& c : cases) {
        Fixture f;
        RingWriter ring(f.path, 4);
        LogCapture log;
        ring.write(1);
        ring.write(2, c.spoil);
        ring.write(3);
        auto frame = f.read();
        ASSERT_TRUE(frame) << c.name;
        EXPECT_EQ(frame->sequence, 1u) << c.name;
        frame = f.read();
        ASSERT_TRUE(frame) << c.name;
        EXPECT_EQ(frame->sequence, 3u) << c.name;
        EXPECT_EQ(frame->fid, 1) << c.name;
        EXPECT_EQ(f.reader.refused(), c.refused) << c.name;
        EXPECT_EQ(f.reader.torn(), c.torn) << c.name;
        EXPECT_EQ(log.find("refused", google::GLOG_ERROR).size(), c.refused) << c.name;
    }
}

TEST(FrameReader, AReaderThatFellBehindGoesOnFromTheNewestFrame) {
    Fixture f;
    RingWriter ring(f.path, 4);
    for (uint64_t seq = 1; seq <= 10; ++seq) ring.write(seq);
    const auto frame = f.read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequence, 10u);
    EXPECT_EQ(frame->fid, 0);
}

TEST(FrameReader, WaitsForTheRingWithOneWarning) {
    Fixture f;
    LogCapture log;
    std::atomic<uint64_t> got{0};
    std::thread reading([&] {
        if (const auto frame = f.read()) got = frame->sequence;
    });
    ASSERT_TRUE(eventually([&] { return log.contains("waiting for the frame ring", google::GLOG_WARNING); }));
    RingWriter ring(f.path, 3);
    ring.write(1);
    reading.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(log.find("waiting for the frame ring").size(), 1u);
}

TEST(FrameReader, ARefusedRingIsReportedOnceAndReplaced) {
    Fixture f;
    LogCapture log;
    { RingWriter bad(f.path, 3); }
    {
        // The camera's first ring claims more slots than the file holds.
        std::unique_ptr<RingFile> spoilt;
        std::string why;
        spoilt = RingFile::open(f.path, why);
        ASSERT_TRUE(spoilt) << why;
        le::put32(spoilt->data() + kOffSlotCount, 4);
    }
    std::atomic<uint64_t> got{0};
    std::thread reading([&] {
        if (const auto frame = f.read()) got = frame->sequence;
    });
    ASSERT_TRUE(eventually([&] { return log.contains("frame ring refused", google::GLOG_ERROR); }));
    RingWriter good(f.path, 3);
    good.write(1);
    reading.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(log.find("frame ring refused").size(), 1u);
}

TEST(FrameReader, LockStepAcknowledgesAFrameWhenThePipelinesAreIdle) {
    Fixture f;
    RingWriter ring(f.path, 3, PaceMode::LockStep);
    auto depend = std::make_shared<ResourceDepend>();
    depend->monitor(4);  // one pipeline, busy until it waits
    f.reader.attach(depend);
    ring.write(1);
    ring.write(2);
    ASSERT_TRUE(f.read());
    EXPECT_EQ(ring.acknowledged(), 0u);
    std::atomic<bool> second{false};
    std::thread reading([&] { second = static_cast<bool>(f.read()); });
    std::thread pipeline([&] { depend->wait_until(4, [](int64_t fid) { return fid > 0; }); });
    ASSERT_TRUE(eventually([&] { return ring.acknowledged() == 1; }));
    reading.join();
    EXPECT_TRUE(second);
    depend->shutdown();
    pipeline.join();
}

TEST(FrameReader, ShutdownEndsAWaitingRead) {
    Fixture f;
    RingWriter ring(f.path, 3);
    std::atomic<bool> ended{false};
    std::thread reading([&] {
        EXPECT_FALSE(f.read());
        ended = true;
    });
    f.reader.shutdown();
    reading.join();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(f.read());
}

}  // namespace
