// The frame reader on a real ring file in a temporary directory, written by
// hand the way the camera writes it: frame ids, time stamps, pixels and
// annotations come through; bad and overwritten slots are skipped; a reader
// that fell behind goes on from the newest frame; a hostile camera's small
// image, sequence or truncated file is refused without ending the process.
#include <gtest/gtest.h>

#include <glog/logging.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

#include "kelo_core/Clock.h"
#include "kelo_core/Image.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_core/LogLimit.h"
#include "kelo_core/Mmz.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/FrameRing.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace framering;

// The large image is 64 x 36 and the small one 32 x 18. The small size is also what the networks
// in the refusal test are said to bind.
constexpr uint32_t kLargeW = 64, kLargeH = 36, kSmallW = 32, kSmallH = 18;
// Room in a slot for a small image of up to this many pixels a side.
constexpr uint32_t kRoomSide = 64;

// The camera's end of a small ring.
class RingWriter {
public:
    // Each slot is sized by slot_size_for, so it holds a large image plus a small image of up to
    // kRoomSide pixels a side.
    RingWriter(const std::string& path, uint32_t slots, PaceMode pace = PaceMode::RealTime) {
        RingHeader h;
        h.slotCount = slots;
        h.pace = pace;
        h.fps = 30;
        h.slotSize = static_cast<uint32_t>(
            slot_size_for({kLargeW, kLargeH, kLargeW}, {kRoomSide, kRoomSide, kRoomSide}, 4));
        std::string why;
        ring_ = RingFile::create(path, h, why);
        // A failed create records a test failure but leaves ring_ null, so later calls on this
        // writer would not work.
        EXPECT_TRUE(ring_) << why;
    }

    // Writes frame `seq` with its luma filled with `seq`, one subject of
    // identity `seq`, and publishes it; `spoil` may change the slot first.
    void write(uint64_t seq, const std::function<void(uint8_t*)>& spoil = nullptr,
               ImageGeometry small = {kSmallW, kSmallH, kSmallW}) {
        uint8_t* slot = ring_->slot(seq);
        SlotInfo info;
        // Taking seq modulo 1000000 keeps the product within int64 even for kMaxSequence, since
        // 999999 * 33333 is about 3.3e10. Sequences 1, 2 and 3 get 33333, 66666 and 99999, as the
        // first test expects.
        info.timeUs = static_cast<int64_t>(seq % 1000000) * 33333;  // any sequence, no overflow
        info.large = {kLargeW, kLargeH, kLargeW};
        info.small = small;
        info.viewBox = BoundBox<float>(0.1f, 0.1f, 0.9f, 0.9f);
        AnnotatedObject o;
        o.kind = 1;
        o.identity = static_cast<int>(seq);
        o.box = BoundBox<float>(0.4f, 0.3f, 0.6f, 0.9f);
        info.annotations.objects.push_back(o);
        write_slot_fields(slot, info);
        // Both images, luma and chroma, are filled with the low byte of seq, so any byte of a read
        // image tells which frame it came from: frame 3 reads back as 3.
        std::memset(slot + kSlotHeaderSize, static_cast<int>(seq), info.large.bytes() + info.small.bytes());
        // The sequence field is stored with release ordering after the fields and pixels. spoil
        // runs after it and before publish, so the reader sees the spoiled slot as a published
        // frame.
        store_release(slot + kOffSequence, seq);
        if (spoil) spoil(slot);
        publish(seq);
    }
    // Sets the newest published sequence and wakes anyone waiting on that word. Tests also call it
    // alone to publish sequences that were never written, or to move the published value back and
    // forth.
    void publish(uint64_t seq) {
        store_release(ring_->data() + kOffPublished, seq);
        wake_all(ring_->data() + kOffPublished);
    }
    // Read with acquire ordering: the sequence the reader reports done in LockStep pace.
    uint64_t acknowledged() const { return load_acquire(ring_->data() + kOffAcknowledged); }
    uint32_t slotSize() const { return ring_->header().slotSize; }
    uint8_t* slot(uint64_t seq) const { return ring_->slot(seq); }
    const RingHeader& header() const { return ring_->header(); }

private:
    std::unique_ptr<RingFile> ring_;
};

// Members initialise in declaration order: dir, then path under it, then details, then the reader
// that uses both. Each Fixture therefore gets a fresh ring path.
struct Fixture {
    TempDir dir;
    std::string path = dir.path() + "/frames.ring";
    std::shared_ptr<FrameDetailDict> details = std::make_shared<FrameDetailDict>();
    FrameReader reader{path, details};
    // Both resources start without an image; each read sets the image of whichever resource it is
    // given.
    std::shared_ptr<ResourceImage> large = std::make_shared<ResourceImage>(nullptr, "large");
    std::shared_ptr<ResourceImage> small = std::make_shared<ResourceImage>(nullptr, "small");

    FrameReader::Holder read() { return reader.read(large, small); }
};

TEST(FrameReader, NumbersFramesAndCopiesImagesWithTheirAnnotations) {
    Fixture f;
    RingWriter ring(f.path, 4);
    for (uint64_t seq = 1; seq <= 3; ++seq) ring.write(seq);
    // Before any read, frameId is -1.
    EXPECT_EQ(f.reader.frameId(), -1);
    // fid counts delivered frames from 0 while the camera's sequence starts at 1, so fid equals
    // seq - 1 here.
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
        // Index 32 * 18 / 2 - 1 = 287 is the last byte of a chroma plane half the size of the
        // 576-byte luma.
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

TEST(FrameReader, TheImagesLieInTheirSlotWhichStaysHeldWhileAnImageLives) {
    Fixture f;
    RingWriter ring(f.path, 4);
    ring.write(1);
    ASSERT_TRUE(f.read());
    std::shared_ptr<ImageBase> first = f.large->image();
    uint8_t* slot = ring.slot(1);
    // Not copied: what the camera's mapping shows, the image shows.
    slot[kSlotHeaderSize] = 0x77;
    EXPECT_EQ(first->luma()[0], 0x77);
    slot[kSlotHeaderSize] = 1;
    SlotInfo info;
    std::string why;
    ASSERT_TRUE(parse_frame_slot(slot, ring.slotSize(), info, why)) << why;
    // The image's physical address is the one computed from the ring header, the slot and the
    // large image's parsed offset.
    EXPECT_EQ(first->phy_addr(), large_image_phy(ring.header(), 1, info));
    EXPECT_EQ(mmz::resolve_phy(first->phy_addr(), first->size_bytes(), "large"), first->luma());
    // The networks bind the small image by its virtual handle too: both
    // addresses lead to the ring.
    const ImageBase& small = *f.small->image();
    slot[info.smallOffset] = 0x55;
    EXPECT_EQ(small.luma()[0], 0x55);
    slot[info.smallOffset] = 1;
    EXPECT_EQ(small.phy_addr(), slot_phy(ring.header(), 1, info.smallOffset));
    ASSERT_NE(small.vir_addr(), 0u);
    EXPECT_EQ(mmz::resolve_vir(small.vir_addr(), small.size_bytes(), "small"), small.luma());
    EXPECT_EQ(slot_holds(slot), 1u) << "one hold for the frame, whatever images lie in it";

    // Frame 2 lies in another slot. Reading it replaces the resource's image, while first still
    // keeps frame 1's slot held.
    ring.write(2);
    ASSERT_TRUE(f.read());
    EXPECT_EQ(f.large->image()->luma()[0], 2);
    EXPECT_EQ(slot_holds(slot), 1u) << "the first frame's image still lives";
    EXPECT_EQ(first->luma()[0], 1);
    first.reset();
    // Dropping the last image of frame 1 releases its slot's hold.
    EXPECT_EQ(slot_holds(slot), 0u);
    EXPECT_EQ(slot_holds(ring.slot(2)), 1u);
}

TEST(FrameReader, WithoutALargeResourceTheSmallImageAloneHoldsTheSlot) {
    Fixture f;
    RingWriter ring(f.path, 3);
    ring.write(1);
    // With a null large resource, only the small resource is filled, and that one image carries
    // the slot's hold until set_image(nullptr) drops it.
    ASSERT_TRUE(f.reader.read(nullptr, f.small));
    EXPECT_TRUE(f.small->image());
    EXPECT_FALSE(f.large->image());
    EXPECT_EQ(slot_holds(ring.slot(1)), 1u);
    f.small->set_image(nullptr);
    EXPECT_EQ(slot_holds(ring.slot(1)), 0u);
}

// The networks take the small image packed: one whose rows the camera pads
// is copied into a packed image of the process's own, with its annotations.
TEST(FrameReader, ASmallImageWithPaddedRowsIsCopiedPacked) {
    Fixture f;
    RingWriter ring(f.path, 3);
    // Small image rows take kSmallW + 8 = 40 bytes: 32 of pixels and 8 of padding.
    ring.write(1, nullptr, {kSmallW, kSmallH, kSmallW + 8});
    ASSERT_TRUE(f.reader.read(nullptr, f.small));
    const ImageBase& small = *f.small->image();
    EXPECT_EQ(small.stride(), static_cast<int>(kSmallW));
    EXPECT_EQ(small.luma()[kSmallW], 1) << "the second row, without the padding";
    EXPECT_FALSE(small.annotations().objects.empty());
    // The packed copy belongs to the process, so the ring slot is not held at all.
    EXPECT_EQ(slot_holds(ring.slot(1)), 0u);
}

TEST(FrameReader, BadAndOverwrittenSlotsAreSkipped) {
    struct Case {
        const char* name;
        std::function<void(uint8_t*)> spoil;
        uint64_t refused, torn;
    };
    // Each case spoils frame 2 only. The reader must deliver 1, then 3 with fid 1, because a
    // skipped frame takes no fid. A bad field counts as refused, while a sequence field that does
    // not match the published frame counts as torn.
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
        // Each refusal writes one error line containing "refused", and each torn slot writes one
        // warning.
        EXPECT_EQ(log.find("refused", google::GLOG_ERROR).size(), c.refused) << c.name;
        EXPECT_EQ(log.find("frames dropped so far", google::GLOG_WARNING).size(), c.torn) << c.name;
    }
}

// Ten frames in a four-slot ring overwrite the early ones. The first read delivers the newest,
// sequence 10, as fid 0, without visiting the older frames.
TEST(FrameReader, AReaderThatFellBehindGoesOnFromTheNewestFrame) {
    Fixture f;
    RingWriter ring(f.path, 4);
    for (uint64_t seq = 1; seq <= 10; ++seq) ring.write(seq);
    const auto frame = f.read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequence, 10u);
    EXPECT_EQ(frame->fid, 0);
}

// The read starts before the ring file exists and waits. eventually polls until that wait has been
// logged, and only then does the ring appear.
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
    // However long the reader waited, the wait was logged once.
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
        // Reopens the finished ring as the camera would and overwrites its slot count with 4,
        // while the file was sized for 3.
        spoilt = RingFile::open(f.path, why);
        ASSERT_TRUE(spoilt) << why;
        le::put32(spoilt->data() + kOffSlotCount, 4);
    }
    std::atomic<uint64_t> got{0};
    std::thread reading([&] {
        if (const auto frame = f.read()) got = frame->sequence;
    });
    ASSERT_TRUE(eventually([&] { return log.contains("frame ring refused", google::GLOG_ERROR); }));
    // A new ring created at the same path replaces the refused one, and the waiting read picks up
    // its first frame.
    RingWriter good(f.path, 3);
    good.write(1);
    reading.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(log.find("frame ring refused").size(), 1u);
}

TEST(FrameReader, ASmallImageTheNetworksCannotTakeIsRefusedAndTheNextFrameRead) {
    struct Case {
        uint32_t width, height;
        bool accepted;
    };
    // The networks bind 32 x 18 in landscape and 18 x 32 in portrait.
    const Case cases[] = {
        {kSmallW, kSmallH, true}, {kSmallH, kSmallW, true}, {40, 22, false}, {34, kSmallH, false},
        {kSmallW, 20, false},     {16, 8, false},           {20, 32, false}, {kRoomSide, kRoomSide, false},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.width) + " x " + std::to_string(c.height);
        Fixture f;
        // Three networks are registered: two bind 32 x 18, one binds 18 x 32. Only those two exact
        // sizes pass. 64 x 64 fits the slot but still fails.
        f.reader.require_small_image("Detector", kSmallW, kSmallH);
        f.reader.require_small_image("Composition", kSmallW, kSmallH);
        f.reader.require_small_image("DetectorVert", kSmallH, kSmallW);
        RingWriter ring(f.path, 4);
        LogCapture log;
        ring.write(1, nullptr, {c.width, c.height, c.width});
        ring.write(2);
        const auto frame = f.read();
        ASSERT_TRUE(frame) << name;
        // A refused frame 1 is skipped, so the same read returns frame 2.
        EXPECT_EQ(frame->sequence, c.accepted ? 1u : 2u) << name;
        EXPECT_EQ(f.reader.refused(), c.accepted ? 0u : 1u) << name;
        const auto errors = log.find("refused", google::GLOG_ERROR);
        ASSERT_EQ(errors.size(), c.accepted ? 0u : 1u) << name;
        if (!c.accepted) {
            // The message groups the networks by the size they need and lists the portrait size
            // first here.
            EXPECT_NE(errors[0].find("frame 1 of the ring refused: small image of " + name +
                                     " cannot feed the networks, which need 18 x 32 (DetectorVert) or "
                                     "32 x 18 (Detector, Composition)"),
                      std::string::npos)
                << errors[0];
        }
    }
}

// With no require_small_image calls, no small size is refused.
TEST(FrameReader, WithoutNetworksThatBindItAnySmallImageIsRead) {
    Fixture f;
    RingWriter ring(f.path, 3);
    ring.write(1, nullptr, {40, 22, 40});
    const auto frame = f.read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(f.small->image()->width(), 40);
}

// Reads on a thread of its own, to see a read that waits.
struct BackgroundRead {
    // got and done are declared before thread, so they are built before the thread starts and can
    // touch them.
    explicit BackgroundRead(Fixture& f)
        : thread([this, &f] {
              if (const auto frame = f.read()) got = frame->sequence;
              done = true;
          }) {}
    ~BackgroundRead() {
        if (thread.joinable()) thread.join();
    }
    std::atomic<uint64_t> got{0};
    std::atomic<bool> done{false};
    std::thread thread;
};

TEST(FrameReader, ANonsensePublishedSequenceRefusesTheRingUntilANewOne) {
    // Every value lies above kMaxSequence, including the two next to the uint64 maximum and the
    // top bit alone.
    const uint64_t cases[] = {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 1,
                              uint64_t{1} << 63, kMaxSequence + 1};
    for (const uint64_t published : cases) {
        const std::string name = std::to_string(published);
        Fixture f;
        LogCapture log;
        {
            RingWriter bad(f.path, 4);
            bad.write(1);
            ASSERT_TRUE(f.read()) << name;
            // Publishes a sequence no slot holds, after frame 1 has been read.
            bad.publish(published);
            BackgroundRead reading(f);
            ASSERT_TRUE(eventually([&] { return log.contains("published sequence " + name); })) << name;
            // Refused once, and not read again: no frame, no second line.
            EXPECT_TRUE(
                staysFalse([&] { return reading.done || log.find("frame ring refused").size() > 1; }, 300))
                << name;
            // A fresh three-slot ring at the path ends the refusal. The waiting read must deliver
            // its frame 1.
            RingWriter fresh(f.path, 3);
            fresh.write(1);
            reading.thread.join();
            EXPECT_EQ(reading.got, 1u) << name;
        }
        // Counted after the scope, so the refusal is checked once all threads are done.
        const auto refusals = log.find("frame ring refused", google::GLOG_ERROR);
        ASSERT_EQ(refusals.size(), 1u) << name;
        EXPECT_NE(refusals[0].find("published sequence " + name + " is beyond any a camera reaches"),
                  std::string::npos)
            << refusals[0];
    }
}

TEST(FrameReader, TheLargestSequenceIsReadAndAWrapReadsTheRingAfresh) {
    Fixture f;
    RingWriter ring(f.path, 4);
    LogCapture log;
    // The largest sequence the camera may publish is read like any other.
    ring.write(kMaxSequence - 1);
    ring.write(kMaxSequence);
    auto frame = f.read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequence, kMaxSequence);
    // The camera starts its count again.
    ring.write(1);
    ring.write(2);
    frame = f.read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequence, 1u);
    EXPECT_EQ(log.find("went back from " + std::to_string(kMaxSequence) + " to 2").size(), 1u);
    frame = f.read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequence, 2u);
    EXPECT_FALSE(log.contains("refused"));
}

TEST(FrameReader, AFlappingSequenceWritesABoundedLog) {
    timesource::ManualTime time;  // one rate-limit window for the whole flood
    Fixture f;
    RingWriter ring(f.path, 4);
    for (uint64_t seq = 1; seq <= 4; ++seq) ring.write(seq);
    ASSERT_TRUE(f.read());
    // A window of its own, whatever earlier tests wrote at the same call site.
    time.advance(LogLimiter::kWindow);
    LogCapture log;
    // Each pair of flips sends the published sequence back to 1 and on to 4.
    constexpr int kFlips = 10000;
    // Each pass publishes 1 and reads it, then publishes 4 and reads 2: after a step back the
    // reader goes on from the frame after the one it read, not the newest. That makes 5000
    // step-back warnings in one window.
    for (int flip = 0; flip < kFlips / 2; ++flip) {
        ring.publish(1);
        auto frame = f.read();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->sequence, 1u);
        ring.publish(4);
        frame = f.read();
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->sequence, 2u);
    }
    size_t bytes = 0;
    for (const auto& line : log.lines()) bytes += line.text.size();
    // Within one window, only kLinesPerWindow step-back lines reach the log, however many
    // step-backs happen.
    EXPECT_EQ(log.find("went back", google::GLOG_WARNING).size(), size_t(LogLimiter::kLinesPerWindow));
    // The size of the bounded log is recorded as a test property, so it shows in the report.
    RecordProperty("log_bytes_per_10000_flips", static_cast<int>(bytes));
    // The next window's first line counts what was held back.
    time.advance(LogLimiter::kWindow);
    ring.publish(1);
    ASSERT_TRUE(f.read());
    // Publishing 1 after the last read of 2 is itself a step back. Its line, the first of the new
    // window, reports the 5000 - kLinesPerWindow lines held back.
    EXPECT_EQ(log.find("suppressed " + std::to_string(kFlips / 2 - LogLimiter::kLinesPerWindow)).size(), 1u);
}

TEST(FrameReader, ARingCutShortWhileReadIsRefusedAndANewOneRead) {
    const off_t page = ::sysconf(_SC_PAGESIZE);
    struct Case {
        const char* name;
        // The length the file is cut to, given where frame 2's slot starts.
        std::function<off_t(off_t)> length;
        bool whileWaiting;  // cut while the reader waits for frame 2
    };
    // The third case rounds the end of frame 2's slot header up to a page boundary. With 4096-byte
    // pages and the header ending at byte 5000, the file is cut to (5000 + 4095) / 4096 * 4096 =
    // 8192 bytes.
    const Case cases[] = {
        {"cut to nothing", [](off_t) { return off_t{0}; }, false},
        {"cut to its header", [](off_t) { return off_t(kHeaderSize); }, false},
        // The next frame's pixels then cross into the vanished pages.
        {"cut inside the next frame's slot",
         [page](off_t slot) { return (slot + off_t(kSlotHeaderSize) + page - 1) / page * page; }, false},
        {"cut to nothing while waiting", [](off_t) { return off_t{0}; }, true},
    };
    for (const Case& c : cases) {
        Fixture f;
        LogCapture log;
        {
            RingWriter cut(f.path, 4);
            cut.write(1);
            ASSERT_TRUE(f.read()) << c.name;
            std::unique_ptr<BackgroundRead> reading;
            // In the waiting case, the reader is already blocked on frame 2 when the file is cut,
            // and frame 2 is never written.
            if (c.whileWaiting) {
                reading = std::make_unique<BackgroundRead>(f);
            } else {
                cut.write(2);
                cut.write(3);
            }
            // Frame 2's slot is taken to start two slot sizes past the ring header.
            const off_t slot = off_t(kHeaderSize) + 2 * off_t(cut.slotSize());
            ASSERT_EQ(::truncate(f.path.c_str(), c.length(slot)), 0) << c.name;
            if (!reading) reading = std::make_unique<BackgroundRead>(f);
            ASSERT_TRUE(eventually([&] { return log.contains("frame ring refused"); })) << c.name;
            EXPECT_TRUE(log.contains("cut short", google::GLOG_ERROR))
                << c.name << ": " << log.find("refused")[0];
            // While the ring stays cut, the read neither returns nor crashes.
            EXPECT_TRUE(staysFalse([&] { return reading->done.load(); }, 200)) << c.name;
            RingWriter fresh(f.path, 3);
            fresh.write(1);
            reading->thread.join();
            EXPECT_EQ(reading->got, 1u) << c.name;
        }
        // One refusal per cut ring, however long the reader waited for the replacement.
        EXPECT_EQ(log.find("frame ring refused", google::GLOG_ERROR).size(), 1u) << c.name;
    }
}

TEST(FrameReader, ABadRingAfterTheMissingRingWarningIsLogged) {
    Fixture f;
    LogCapture log;
    BackgroundRead reading(f);
    ASSERT_TRUE(eventually([&] { return log.contains("waiting for the frame ring", google::GLOG_WARNING); }));
    {
        RingWriter bad(f.path, 3);
        std::string why;
        auto spoilt = RingFile::open(f.path, why);
        ASSERT_TRUE(spoilt) << why;
        // Zeroing the magic makes the ring fail at open, after the missing-ring warning was
        // already written.
        le::put32(spoilt->data() + kOffMagic, 0);
    }
    ASSERT_TRUE(eventually([&] { return log.contains("frame ring refused", google::GLOG_ERROR); }));
    EXPECT_TRUE(log.contains("bad magic", google::GLOG_ERROR));
    RingWriter good(f.path, 3);
    good.write(1);
    reading.thread.join();
    EXPECT_EQ(reading.got, 1u);
    // The missing-ring warning and the refusal are each logged exactly once, even though the
    // reader kept retrying.
    EXPECT_EQ(log.find("waiting for the frame ring").size(), 1u);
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
    // Nothing is acknowledged until the pipeline is idle.
    EXPECT_EQ(ring.acknowledged(), 0u);
    std::atomic<bool> second{false};
    // The second read waits. The pipeline thread then waits for a fid above 0, which counts as
    // idle, and frame 1 gets acknowledged.
    std::thread reading([&] { second = static_cast<bool>(f.read()); });
    std::thread pipeline([&] { depend->wait_until(4, [](int64_t fid) { return fid > 0; }); });
    ASSERT_TRUE(eventually([&] { return ring.acknowledged() == 1; }));
    reading.join();
    EXPECT_TRUE(second);
    // shutdown ends the pipeline's wait, which would otherwise block join forever.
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
    // Whether shutdown lands before or during the read, the read returns empty.
    f.reader.shutdown();
    reading.join();
    EXPECT_TRUE(ended);
    // After shutdown, a read returns empty without waiting.
    EXPECT_FALSE(f.read());
}

}  // namespace
