// The frame-reader pipeline on the simulator's video, in lock-step through a
// real frame ring in a temporary directory: which resources a frame gets,
// the rate watch, frame dumps, a frame without its detail record, and the
// order in which a frame is published.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Pipelines/PipelineReader.h"
#include "kelo_core/Helper.h"
#include "kelo_util/Logging.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/VideoModule.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include "PipelineSupport.h"

namespace {

constexpr int kLogTypeId = 4712;

// The simulator's side: link, gimbal, camera and lock-step video.
struct Device {
    // Each Device has its own directory, so the socket paths and the frame ring of one test never
    // meet those of another.
    TempDir dir;
    devsim::PacketLink link{dir.path() + "/9999.sock", dir.path() + "/8888.sock"};
    std::shared_ptr<devsim::GimbalModule> gimbal = std::make_shared<devsim::GimbalModule>();
    std::shared_ptr<devsim::CameraModule> camera = std::make_shared<devsim::CameraModule>();
    std::unique_ptr<devsim::VideoModule> video;

    // The gimbal and camera are added to the link before it starts, and the video module is built
    // after both because it takes the link and the two modules.
    Device() {
        link.addModule(gimbal);
        link.addModule(camera);
        devsim::VideoModule::Options o;
        o.ringPath = dir.path() + "/frames.ring";
        // With LockStep pacing the tests can step through frames one pass of `run_once` at a time,
        // as the frame-id checks below rely on.
        o.pace = framering::PaceMode::LockStep;
        o.fast = true;
        video = std::make_unique<devsim::VideoModule>(devsim::Scene{}, o, link, gimbal, camera);
        link.start();
        video->start();
    }
    // Stops in the reverse of the start order: the video first, then the link it sends over.
    ~Device() {
        video->stop();
        link.stop();
    }
};

class PipelineReaderTest : public ::testing::Test {
protected:
    // The config file sits in a static TempDir so it lasts for the whole suite. The json producer
    // is registered before `init_ParamCfg` reads the file, and the two-stream L1 check is turned
    // off in that config.
    static void SetUpTestSuite() {
        static TempDir cfgDir;
        register_DatabaseProducer("json", produce_DatabaseJson);
        ASSERT_TRUE(init_ParamCfg(cfgDir.write("config.json",
                                               "{\"FrameReaderHisi\": {\"checkTwoStreamL1Distance\": false,"
                                               " \"twoStreamL1DistanceMaxAllowed\": 20}}"),
                                  false, 0));
    }
    void SetUp() override { loadBundledEnums(); }

    // Builds a FrameReader on the simulator's ring that fills the fixture's `details`. A test can
    // pass its own `readerDetails` so the pipeline looks frames up in a different dictionary. The
    // camera-rate callback goes through `cameraFps()`, so each call is recorded in `watched`.
    // `frameStepLarge` goes straight into the config, so make(3) writes "frameStep_large": 3.
    PipelineReader::Ptr make(int frameStepLarge = 1, FrameDetailDict::Ptr readerDetails = nullptr) {
        frameReader = std::make_shared<FrameReader>(device.video->ringPath(), details);
        PipelineReader::Collaborators with;
        with.reader = frameReader;
        with.details = readerDetails ? readerDetails : details;
        with.store = store;
        with.displayer = displayer;
        with.cameraFps = [this] { return cameraFps(); };
        with.dumps = dumps;
        const std::string cfg =
            "{\"pipelineName\": \"PipeFrameReader\", \"logTypeId\": " + std::to_string(kLogTypeId) +
            ", \"frameStep\": 1, \"frameStep_large\": " + std::to_string(frameStepLarge) + "}";
        reader = std::make_shared<PipelineReader>(configFrom(cfg), depend, with);
        return reader;
    }
    // Asks the store for the union `set`, with a filter that accepts only `fid`. The result is
    // true only when the fetched frame is `fid` itself, so it answers whether that frame holds
    // every resource bit in `set`.
    bool holds(int64_t fid, uint64_t set) {
        return store
                   ->fetch_byunion(
                       set, 0, [fid](int64_t f) { return f == fid; }, 0)
                   .fid == fid;
    }

    // Declared first, so the simulator is running before `make()` opens its ring, and it is
    // destroyed after the reader and the other collaborators.
    Device device;
    std::shared_ptr<ResourceDepend> depend = std::make_shared<ResourceDepend>();
    FrameDetailDict::Ptr details = std::make_shared<FrameDetailDict>();
    FrameResourceStore::Ptr store = std::make_shared<FrameResourceStore>();
    std::shared_ptr<RecordingDisplayer> displayer = std::make_shared<RecordingDisplayer>();
    TempDir dumpDir;
    FrameDumps::Ptr dumps = std::make_shared<FrameDumps>(dumpDir.path());
    FrameReader::Ptr frameReader;
    PipelineReader::Ptr reader;
    // The frame ids the rate watch ran for, and the camera rate it sees.
    std::vector<int64_t> watched;
    // The camera rate that `cameraFps()` reports. It is 30 by default, and a test sets it to 0 to
    // reach the zero-rate branch.
    uint16_t fps = 30;
    uint16_t cameraFps() {
        watched.push_back(reader->frame_id());
        return fps;
    }
};

// `set_frame_steps` raises any value below one to one and keeps larger values. So (0, -5) becomes
// (1, 1), (3, 2) stays (3, 2), and (-1, 4) becomes (1, 4).
TEST_F(PipelineReaderTest, FrameStepsBelowOneAreOne) {
    make();
    struct Case {
        int large, small, wantLarge, wantSmall;
    };
    for (const Case& c : {Case{0, -5, 1, 1}, Case{3, 2, 3, 2}, Case{-1, 4, 1, 4}}) {
        reader->set_frame_steps(c.large, c.small);
        EXPECT_EQ(reader->frame_step_large(), c.wantLarge);
        EXPECT_EQ(reader->frame_step(), c.wantSmall);
    }
}

TEST_F(PipelineReaderTest, LargeImageEveryStepLargeFramesFromTheCamera) {
    // A large step of 3 over frames 0..8. Bits 1|4 are expected on every frame, and bit 2 only
    // where fid % 3 == 2, which is frames 2, 5 and 8.
    make(3);
    for (int64_t fid = 0; fid < 9; ++fid) {
        reader->run_once();
        // Under lock-step, the frame id starts at 0 and goes up by one with each pass.
        ASSERT_EQ(reader->frame_id(), fid);
        EXPECT_TRUE(holds(fid, 1 | 4)) << fid;
        EXPECT_EQ(holds(fid, 2), fid % 3 == 2) << fid;
    }
}

// Thirteen passes make frames 0..12. The rate watch is expected on frames 11 and 12 only, which
// gives two entries starting at 11. A zero rate logs an error, and all thirteen overlays still
// close.
TEST_F(PipelineReaderTest, RateWatchStartsAtFrameElevenAndSurvivesAZeroCameraRate) {
    make();
    fps = 0;
    LogCapture log;
    for (int i = 0; i < 13; ++i) reader->run_once();
    ASSERT_FALSE(watched.empty());
    EXPECT_EQ(watched.front(), 11);
    EXPECT_EQ(watched.size(), 2u);
    EXPECT_TRUE(log.contains("Camera fps is zero, please check camera status.", google::GLOG_ERROR));
    EXPECT_EQ(displayer->finished().size(), 13u);
}

TEST_F(PipelineReaderTest, FrameIsCommittedAndAnnouncedBeforeItsOverlayCloses) {
    make();
    bool committed = false, announced = false;
    // Runs when the overlay of a frame closes. At that moment the frame must already be in the
    // store under union 7, and it must already be announced through `depend`.
    displayer->onFinished = [&](long long) {
        committed = holds(reader->frame_id(), 7);
        const int64_t fid = reader->frame_id();
        // The wait runs on another thread with a bounded wait, so a frame that was never announced
        // shows up as false and the test does not hang.
        auto waiter = std::async(std::launch::async, [&, fid] {
            return depend->wait_until(7, [fid](int64_t f) { return f == fid; });
        });
        announced =
            waiter.wait_for(testsupport::scaled(std::chrono::seconds(1))) == std::future_status::ready &&
            waiter.get();
    };
    reader->run_once();
    EXPECT_TRUE(committed);
    EXPECT_TRUE(announced);
    ASSERT_EQ(displayer->finished().size(), 1u);
    // The closed record carries the frame's number in the camera's ring and its view box.
    EXPECT_EQ(displayer->finished()[0].first, 1);
    // The view box of the whole image, from 0,0 to 1,1.
    EXPECT_EQ(displayer->finished()[0].second, BoundBox<float>(0, 0, 1, 1));
    LogServer::Sample sample;
    // A pass that completes leaves a telemetry sample under this test's log type id.
    EXPECT_TRUE(singleton_LogServer()->latest(kLogTypeId, sample));
}

TEST_F(PipelineReaderTest, AFrameWithoutDetailRecordIsDropped) {
    // The pass looks the frame up in a dictionary the frame reader does not fill.
    make(1, std::make_shared<FrameDetailDict>());
    LogCapture log;
    LogServer::Sample before;
    // LogServer is a singleton shared by every test, so the check compares against what was there
    // before instead of expecting no sample at all.
    const bool hadTelemetry = singleton_LogServer()->latest(kLogTypeId, before);
    // A pipeline that waits for any small image.
    depend->monitor(4);
    auto waiter = std::async(std::launch::async, [&] { return depend->wait_until(4, nullptr); });
    reader->run_once();
    // Still waiting, with nothing to take: the frame was not announced.
    EXPECT_TRUE(eventually([&] { return depend->idle(); }));
    // Shutting down releases the waiter. It returns false because no frame reached it.
    depend->shutdown();
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(log.contains("FrameID 0 is removed by singleton_FrameDetailDict, it's remained size is 0",
                             google::GLOG_ERROR));
    EXPECT_TRUE(log.contains("Pipeline PipeFrameReader cannot be normal handled due to large process latency",
                             google::GLOG_ERROR));
    EXPECT_TRUE(displayer->finished().empty());
    EXPECT_FALSE(holds(0, 4));
    LogServer::Sample after;
    const bool hasTelemetry = singleton_LogServer()->latest(kLogTypeId, after);
    // No telemetry sample was added for the dropped frame: a sample is present only if one was
    // present before, and its count is unchanged.
    EXPECT_EQ(hasTelemetry, hadTelemetry);
    if (hadTelemetry) {
        EXPECT_EQ(after.count, before.count);
    }
}

// Collects the full paths of files whose names begin with one of the two dump prefixes.
// `rfind(prefix, 0) == 0` is a prefix test, and any other file in the directory is ignored.
std::set<std::string> dumpsIn(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("ai_frame_large_", 0) == 0 || name.rfind("ai_frame_small_", 0) == 0)
            out.insert(e.path().string());
    }
    return out;
}

// Width and height of a JPEG file, (0, 0) when it does not decode.
std::pair<int, int> decodeJpeg(const std::string& path) {
    // Reads the header for the size, then decodes the whole image into an RGB buffer of w*h*3
    // bytes. The size is returned only if both steps succeed, and the handle is destroyed on every
    // path.
    const std::string bytes = filebuffer::read(path);
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::pair<int, int> size{0, 0};
    if (tjDecompressHeader3(tj, data, bytes.size(), &w, &h, &sub, &space) == 0) {
        std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
        if (tjDecompress2(tj, data, bytes.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) size = {w, h};
    }
    tjDestroy(tj);
    return size;
}

TEST_F(PipelineReaderTest, TwoDumpRequestsGiveOnePairOfPrivateJpegFiles) {
    make();
    // Both requests come before any pass, yet two passes give only one large and small pair.
    reader->request_dump();
    reader->request_dump();
    reader->run_once();
    reader->run_once();
    const auto made = dumpsIn(dumpDir.path());
    ASSERT_EQ(made.size(), 2u);
    for (const auto& path : made) {
        const bool large = path.find("ai_frame_large_") != std::string::npos;
        const auto size = decodeJpeg(path);
        EXPECT_EQ(size.first, large ? devsim::VideoModule::kLargeWidth : devsim::VideoModule::kSmallWidth)
            << path;
        EXPECT_EQ(size.second, large ? devsim::VideoModule::kLargeHeight : devsim::VideoModule::kSmallHeight);
        struct stat st {};
        // `lstat` reports the file itself and does not follow a link. The 0777 mask keeps only the
        // permission bits, which must be owner read and write.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

// The timeline: the first pair is dumped at t=0. Requests follow at 0, 150, 300, 450 and 600 ms,
// and the clock ends at 750 ms. Moving on 250 ms reaches exactly one second after the dump, when
// the waiting pair is written. After one more second no request is left.
TEST_F(PipelineReaderTest, RequestsWithinASecondOfADumpJoinTheNextOne) {
    timesource::ManualTime time;
    make();
    reader->request_dump();
    reader->run_once();
    ASSERT_EQ(dumpsIn(dumpDir.path()).size(), 2u);
    // A flood of requests over the next second: one pair waits for its turn.
    for (int i = 0; i < 5; ++i) {
        reader->request_dump();
        reader->run_once();
        time.advance_ms(150);
    }
    EXPECT_EQ(dumpsIn(dumpDir.path()).size(), 2u);
    time.advance_ms(250);
    reader->run_once();
    EXPECT_EQ(dumpsIn(dumpDir.path()).size(), 4u);
    // Taken: nothing waits any more.
    time.advance_ms(1000);
    reader->run_once();
    EXPECT_EQ(dumpsIn(dumpDir.path()).size(), 4u);
}

TEST_F(PipelineReaderTest, StopEndsAReadThatWaitsForAFrame) {
    make();
    // With the video stopped no frame arrives, so the pass blocks in its read until `stop()` ends
    // it. The bounded wait turns a hang into a failure.
    device.video->stop();
    auto pass = std::async(std::launch::async, [&] { reader->run_once(); });
    reader->stop();
    EXPECT_EQ(pass.wait_for(testsupport::scaled(std::chrono::seconds(1))), std::future_status::ready);
}

}  // namespace
