// The simulator's video through a real ring in a temporary directory, read
// by the service's frame reader: frames follow each other with their camera
// time, show the scene from the gimbal's pose and the camera's view, turn
// with the picture in portrait, and two lock-step runs of one scene against
// the same steering peer give the same trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "kelo_core/Clock.h"
#include "kelo_core/Image.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/FrameResources.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/VideoModule.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include "GimbalCommands.h"
#include "ServiceEnd.h"

namespace devsim {
namespace {

// Room for the projection's float arithmetic and the pixel rounding of boxes.
constexpr float kBoxTolerance = 1e-3f;

Scene personAt(double pan, double tilt) {
    Scene scene;
    Scene::Subject s;
    s.kind = 1;
    s.id = 7;
    s.width = 8;
    s.height = 30;
    s.path = {{0, pan, tilt}};
    scene.subjects.push_back(s);
    return scene;
}

// The simulator's side: link, gimbal, camera and video in one directory.
struct Device {
    TempDir dir;
    PacketLink link{dir.path() + "/9999.sock", dir.path() + "/8888.sock"};
    std::shared_ptr<GimbalModule> gimbal = std::make_shared<GimbalModule>();
    std::shared_ptr<CameraModule> camera = std::make_shared<CameraModule>();
    std::unique_ptr<VideoModule> video;

    explicit Device(Scene scene, std::string trace = "",
                    framering::PaceMode pace = framering::PaceMode::LockStep, bool fast = true) {
        link.addModule(gimbal);
        link.addModule(camera);
        VideoModule::Options o;
        o.ringPath = dir.path() + "/frames.ring";
        o.pace = pace;
        o.fast = fast;
        // Few slots, so that a reader that falls behind loses frames soon.
        o.slots = 4;
        o.tracePath = std::move(trace);
        video = std::make_unique<VideoModule>(std::move(scene), o, link, gimbal, camera);
    }
    void start() {
        link.start();
        video->start();
    }
    ~Device() {
        video->stop();
        link.stop();
    }
};

struct Reader {
    std::shared_ptr<FrameDetailDict> details = std::make_shared<FrameDetailDict>();
    FrameReader reader;
    std::shared_ptr<ResourceImage> large = std::make_shared<ResourceImage>(nullptr, "large");
    std::shared_ptr<ResourceImage> small = std::make_shared<ResourceImage>(nullptr, "small");
    explicit Reader(const std::string& ring) : reader(ring, details) {}
    FrameReader::Holder read() { return reader.read(large, small); }
};

TEST(Video, ConsecutiveFramesCarryCameraTimeViewAndPose) {
    Device device(personAt(0, 0));
    device.gimbal->setAngles({0, 2, 0});
    device.start();
    Reader r(device.video->ringPath());
    for (int64_t fid = 0; fid < 5; ++fid) {
        const auto frame = r.read();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->fid, fid);
        EXPECT_EQ(frame->sequence, static_cast<uint64_t>(fid + 1));
        EXPECT_EQ(frame->timeUs, std::llround(fid * 1e6 / 30));
        EXPECT_FLOAT_EQ(frame->pitch, 2.0f);
        EXPECT_EQ(frame->viewBox, BoundBox<float>(0, 0, 1, 1));
        FrameDetail detail;
        ASSERT_TRUE(r.details->find(fid, detail));
        EXPECT_EQ(detail.frameNumber, fid + 1);
    }
}

TEST(Video, ASubjectLandsWhereTheProjectionPutsIt) {
    // x = 0.5 + tan(pan - gimbal pan) / (2 tan(hfov / 2)) of the subject's two
    // sides (the person is 8 degrees wide); the box's centre is their middle.
    const auto x = [](double deg) {
        return 0.5 + std::tan(deg * M_PI / 180) / (2 * std::tan(kHorizontalFovDeg / 2 * M_PI / 180));
    };
    const auto centre = [&](double gimbalPan) { return float((x(-4 - gimbalPan) + x(4 - gimbalPan)) / 2); };
    struct Case {
        const char* name;
        double gimbalPan;
        float centreX;
    };
    const Case cases[] = {
        {"dead ahead", 0, 0.5f},
        {"gimbal 10 degrees to the right", 10, centre(10)},
        {"gimbal 20 degrees to the left", -20, centre(-20)},
    };
    for (const Case& c : cases) {
        Device device(personAt(0, 0));
        // The gimbal's yaw is the negated pan of the camera's axis.
        device.gimbal->setAngles({0, 0, static_cast<float>(-c.gimbalPan)});
        device.start();
        Reader r(device.video->ringPath());
        ASSERT_TRUE(r.read()) << c.name;
        for (const auto& image : {r.large->image(), r.small->image()}) {
            const AnnotationRecord truth = image->annotations();
            ASSERT_EQ(truth.objects.size(), 1u) << c.name;
            const AnnotatedObject& o = truth.objects[0];
            EXPECT_EQ(o.identity, 7);
            EXPECT_NEAR(o.box.cx(), c.centreX, kBoxTolerance) << c.name;
            EXPECT_NEAR(o.box.cy(), 0.5f, kBoxTolerance) << c.name;
            EXPECT_TRUE(o.hasFace && o.frontal) << c.name;
            // The subject's colour sits under its box's centre, not the ground's.
            const int x = static_cast<int>(o.box.cx() * image->width());
            const int y = static_cast<int>(o.box.cy() * image->height());
            const uint8_t body = image->luma()[static_cast<size_t>(y) * image->width() + x];
            const uint8_t below = image->luma()[static_cast<size_t>(y + 1) * image->width() + x];
            EXPECT_EQ(body, below) << c.name;
        }
    }
}

TEST(Video, PortraitFramesArePortrait) {
    Device device(personAt(0, 0));
    device.camera->setLandscape(false);
    device.start();
    Reader r(device.video->ringPath());
    ASSERT_TRUE(r.read());
    EXPECT_EQ(r.large->image()->width(), VideoModule::kLargeHeight);
    EXPECT_EQ(r.large->image()->height(), VideoModule::kLargeWidth);
    EXPECT_EQ(r.small->image()->width(), VideoModule::kSmallHeight);
    EXPECT_EQ(r.small->image()->height(), VideoModule::kSmallWidth);
    const AnnotatedObject o = r.small->image()->annotations().objects.at(0);
    EXPECT_NEAR(o.box.cx(), 0.5f, kBoxTolerance);
    // The narrow field of view is now the horizontal one: the person is wider in the picture.
    EXPECT_GT(o.box.width(), 8.0f / 80.0f);
}

TEST(Video, TheViewBoxFollowsTheCamerasZoomAndWindow) {
    Device device(personAt(0, 0));
    device.start();
    ServiceEnd service(device.dir.path());
    Reader r(device.video->ringPath());
    ASSERT_TRUE(r.read());
    // A crop window (478) is taken as it comes, before the next frame.
    std::string window;
    for (float v : {0.2f, 0.1f, 0.6f, 0.5f}) le::appendF32(window, v);
    window.push_back('\0');
    SimPacket p = gimbaltest::gimbalCommand(478, window);
    p.receiver = kDevCamera;
    p.cmdset = 4;
    service.send(p);
    const auto frame = r.read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->viewBox, BoundBox<float>(0.2f, 0.1f, 0.6f, 0.5f));
}

TEST(Video, PacingFollowsTheTimeSourceAndTheReader) {
    using framering::PaceMode;
    struct Case {
        const char* name;
        PaceMode pace;
        bool fast;
        uint64_t afterTenPeriods;  // frames written once the first was read and time moved on
        uint64_t next;             // the sequence the next read gets
    };
    const Case cases[] = {
        // A slow reader loses frames: it goes on from the newest.
        {"real time", PaceMode::RealTime, false, 11, 11},
        // One frame after the reader's acknowledge, at most one per period.
        {"lock-step", PaceMode::LockStep, false, 2, 2},
        {"lock-step, fast", PaceMode::LockStep, true, 2, 2},
    };
    for (const Case& c : cases) {
        timesource::ManualTime time;
        Device device(personAt(0, 0), "", c.pace, c.fast);
        device.start();
        Reader r(device.video->ringPath());
        ASSERT_TRUE(r.read()) << c.name;
        if (c.pace == PaceMode::LockStep) {
            // The second read acknowledges the first frame.
            std::thread reading([&] { EXPECT_EQ(r.read()->sequence, c.next) << c.name; });
            if (!c.fast) {
                // Acknowledged, but not due before one period has passed.
                std::string why;
                const auto ring = framering::RingFile::open(device.video->ringPath(), why);
                ASSERT_TRUE(ring) << why;
                const uint8_t* acknowledged = ring->data() + framering::kOffAcknowledged;
                ASSERT_TRUE(eventually([&] { return framering::load_acquire(acknowledged) == 1; })) << c.name;
                EXPECT_EQ(device.video->published(), 1u) << c.name;
                time.advance(std::chrono::milliseconds(34));
            }
            reading.join();
            time.advance(std::chrono::milliseconds(334));
            EXPECT_EQ(device.video->published(), c.afterTenPeriods) << c.name;
            continue;
        }
        time.advance(std::chrono::milliseconds(334));
        ASSERT_TRUE(eventually([&] { return device.video->published() == c.afterTenPeriods; }))
            << c.name << ": " << device.video->published();
        const auto frame = r.read();
        ASSERT_TRUE(frame) << c.name;
        EXPECT_EQ(frame->sequence, c.next) << c.name;
        EXPECT_EQ(frame->fid, 1) << c.name;
    }
}

TEST(Video, ASlotTheReaderStillHoldsIsNotWrittenAgain) {
    // Four slots: frame 5 is due in the slot of frame 1, whose large image
    // the reader keeps.
    {
        timesource::ManualTime time;
        Device device(personAt(0, 0), "", framering::PaceMode::RealTime, false);
        device.start();
        Reader r(device.video->ringPath());
        ASSERT_TRUE(r.read());
        const std::shared_ptr<ImageBase> first = r.large->image();
        const std::vector<uint8_t> picture(first->luma(), first->luma() + first->size_bytes());
        // Due by then: frames 2 to 6. Real time drops the one whose slot is held.
        time.advance(std::chrono::milliseconds(34 * 5));
        ASSERT_TRUE(eventually([&] { return device.video->published() == 6; })) << device.video->published();
        EXPECT_EQ(device.video->dropped(), 1u);
        EXPECT_TRUE(std::equal(picture.begin(), picture.end(), first->luma())) << "the held picture changed";
        // Let go of it: frame 9 is written into that slot.
        r.large->set_image(nullptr);
        ASSERT_EQ(first.use_count(), 1);
    }
    {
        Device device(personAt(0, 0), "", framering::PaceMode::LockStep, true);
        device.start();
        Reader r(device.video->ringPath());
        ASSERT_TRUE(r.read());
        std::shared_ptr<ImageBase> first = r.large->image();
        for (uint64_t seq = 2; seq <= 4; ++seq) ASSERT_EQ(r.read()->sequence, seq);
        // Reading frame 5 acknowledges frame 4; lock-step waits for the slot.
        uint64_t fifth = 0;
        std::thread reading([&] { fifth = r.read()->sequence; });
        std::string why;
        const auto ring = framering::RingFile::open(device.video->ringPath(), why);
        ASSERT_TRUE(ring) << why;
        ASSERT_TRUE(eventually(
            [&] { return framering::load_acquire(ring->data() + framering::kOffAcknowledged) == 4; }));
        EXPECT_EQ(device.video->published(), 4u);
        first.reset();
        reading.join();
        EXPECT_EQ(fifth, 5u);
        EXPECT_EQ(device.video->dropped(), 0u);
    }
}

// Runs a scene for `frames` lock-step frames against a peer that turns the
// gimbal towards the subject it sees, and returns the trace.
std::string steeredRun(int frames) {
    TempDir traces;
    const std::string trace = traces.path() + "/trace.jsonl";
    Scene scene = personAt(-10, 0);
    scene.subjects[0].path.push_back({1.0, 15, 5});
    {
        Device device(scene, trace);
        device.start();
        ServiceEnd service(device.dir.path());
        Reader r(device.video->ringPath());
        for (int i = 0; i < frames; ++i) {
            const auto frame = r.read();
            EXPECT_TRUE(frame);
            if (!frame) break;
            const auto truth = r.small->image()->annotations();
            if (truth.objects.empty()) continue;
            const auto& box = truth.objects[0].box;
            // Degrees per second, proportional to the subject's offset.
            const double yaw = (0.5 - box.cx()) * 200, pitch = (box.cy() - 0.5) * 100;
            service.send(gimbaltest::gimbalCommand(4, gimbaltest::hundredths({0, pitch, yaw})));
        }
    }
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A hold stops the video between two frames: the frame before is
// acknowledged, the next one not made; what the peer sends in the hold moves
// the gimbal in the step to that next frame.
TEST(Video, AHoldKeepsTheNextFrameBackAndAPacketSentInItLandsBeforeThatFrame) {
    Device device(personAt(0, 0));
    device.start();
    ServiceEnd service(device.dir.path());
    Reader r(device.video->ringPath());
    device.video->hold_before(3);
    ASSERT_TRUE(r.read());
    ASSERT_TRUE(r.read());
    std::thread reading([&] {
        const auto frame = r.read();  // acknowledges frame 2, then waits for 3
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->sequence, 3u);
        EXPECT_NE(frame->pan, 0.0f) << "the speed sent in the hold was not taken before frame 3";
    });
    ASSERT_TRUE(eventually([&] { return device.video->held(); }));
    EXPECT_EQ(device.video->published(), 2u);
    service.send(gimbaltest::gimbalCommand(4, gimbaltest::hundredths({0, 0, 30})));
    device.video->release();
    // A hold asked for at once is a later one, not reached yet, whether or
    // not the video has left the first.
    device.video->hold_before(5);
    EXPECT_FALSE(device.video->held());
    device.video->release();
    reading.join();
    EXPECT_FALSE(device.video->held());
}

TEST(Video, TwoLockStepRunsOfOneSceneGiveTheSameTrace) {
    const std::string first = steeredRun(40);
    const std::string second = steeredRun(40);
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 40);
    EXPECT_EQ(first, second);
    // The peer did turn the gimbal: the last frame's pan is no longer 0.
    const std::string last = first.substr(first.rfind("{\"seq\": 40"));
    EXPECT_EQ(last.find("\"pan\": 0.0000"), std::string::npos) << last;
}

}  // namespace
}  // namespace devsim
