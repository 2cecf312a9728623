// Pictures of what the simulated camera sees: a JPEG of the picture's size
// that a decoder opens, with the boxes drawn where they are, and the video's
// snapshot file rewritten while it runs and written at its end.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/Snapshot.h"
#include "sim/VideoModule.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace devsim {
namespace {

// Pixels are packed RGB rows, three bytes each with no padding since tjDecompress2 gets pitch 0;
// at(33, 48) in a 128-wide picture reads bytes (48 * 128 + 33) * 3 = 18531 to 18533.
struct Decoded {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Rgb at(int x, int y) const {
        const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// The header gives the size the RGB buffer is sized from before decompressing; the handle is
// destroyed on every path, and a failure in either step gives nullopt.
std::optional<Decoded> decodeJpeg(const std::string& jpeg) {
    tjhandle h = tjInitDecompress();
    Decoded d;
    int subsampling = 0, colourspace = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    bool ok = tjDecompressHeader3(h, data, jpeg.size(), &d.width, &d.height, &subsampling, &colourspace) == 0;
    if (ok) {
        d.rgb.resize(size_t(d.width) * size_t(d.height) * 3);
        ok = tjDecompress2(h, data, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) == 0;
    }
    tjDestroy(h);
    if (!ok) return std::nullopt;
    return d;
}

// A file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A flat grey NV12 picture.
std::vector<uint8_t> grey(int /*width*/, int height, int stride) {
    // NV12 is a full luma plane plus an interleaved chroma plane of half its size, so stride *
    // height * 3 / 2 bytes, and all 128 gives mid grey; for 64 x 48 with stride 80 that is 5760
    // bytes, and the width is not needed.
    std::vector<uint8_t> nv12(size_t(stride) * size_t(height) * 3 / 2, 128);
    return nv12;
}

bool greenish(const Rgb& c) {
    return c.g > c.r + 60 && c.g > c.b + 60;
}
// Within 12 of 128 on every channel, leaving room for JPEG loss.
bool greyish(const Rgb& c) {
    return std::abs(c.r - 128) < 12 && std::abs(c.g - 128) < 12 && std::abs(c.b - 128) < 12;
}

TEST(Snapshot, JpegHasThePicturesSize) {
    struct Case {
        int width, height, stride;
    };
    // Landscape, portrait, a stride wider than the width, and a 2 x 2 picture.
    const Case cases[] = {{1920, 1080, 1920}, {1080, 1920, 1080}, {64, 48, 80}, {2, 2, 2}};
    for (const Case& c : cases) {
        const auto nv12 = grey(c.width, c.height, c.stride);
        std::string jpeg, why;
        ASSERT_TRUE(encode_snapshot(nv12.data(), c.width, c.height, c.stride, {}, jpeg, why)) << why;
        const auto d = decodeJpeg(jpeg);
        ASSERT_TRUE(d) << c.width << " x " << c.height;
        EXPECT_EQ(d->width, c.width);
        EXPECT_EQ(d->height, c.height);
    }
}

TEST(Snapshot, OutlinesAreDrawnWhereTheBoxesAre) {
    const int w = 128, h = 96;
    const auto nv12 = grey(w, h, w);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<DrawnBox> boxes = {
        {BoundBox<float>(0.25f, 0.25f, 0.75f, 0.75f), kTruthColour},
        // Past the edges, inverted, not a number: drawn clipped or not at all.
        {BoundBox<float>(-3, -3, 9, 9), kTruthColour},
        {BoundBox<float>(0.8f, 0.8f, 0.2f, 0.2f), kTruthColour},
        {BoundBox<float>(nan, 0, 1, 1), kTruthColour},
    };
    std::string jpeg, why;
    ASSERT_TRUE(encode_snapshot(nv12.data(), w, h, w, boxes, jpeg, why)) << why;
    const auto d = decodeJpeg(jpeg);
    ASSERT_TRUE(d);
    // The first box's edges, away from corners and the JPEG's block seams.
    EXPECT_TRUE(greenish(d->at(33, 48)));  // left
    EXPECT_TRUE(greenish(d->at(94, 48)));  // right
    EXPECT_TRUE(greenish(d->at(64, 25)));  // top
    EXPECT_TRUE(greenish(d->at(64, 70)));  // bottom
    // Inside and outside it the picture is as it was.
    EXPECT_TRUE(greyish(d->at(64, 48)));
    EXPECT_TRUE(greyish(d->at(10, 10)));
    EXPECT_TRUE(greyish(d->at(117, 85)));
}

TEST(Snapshot, RefusesWhatIsNoPicture) {
    const auto nv12 = grey(16, 16, 16);
    std::string jpeg, why;
    // A zero width and a stride narrower than the width are both refused; the reason is checked
    // after the second.
    EXPECT_FALSE(encode_snapshot(nv12.data(), 0, 16, 16, {}, jpeg, why));
    EXPECT_FALSE(encode_snapshot(nv12.data(), 16, 16, 8, {}, jpeg, why));
    EXPECT_NE(why.find("bad picture size"), std::string::npos) << why;
}

TEST(Snapshot, WriteIntoMissingDirectoryFailsWithTheReason) {
    TempDir dir;
    std::string why;
    // The reason is given when the directory is missing; the same call into an existing directory
    // writes the bytes.
    EXPECT_FALSE(write_file_atomically(dir.path() + "/no/such/dir/x.jpg", "bytes", why));
    EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
    ASSERT_TRUE(write_file_atomically(dir.path() + "/x.jpg", "bytes", why)) << why;
    EXPECT_EQ(readFile(dir.path() + "/x.jpg"), "bytes");
}

// The simulator's video with a snapshot file.
struct SnapshotDevice {
    // dir is declared first, so link and snapshot can build paths in it; the video is built last,
    // from the modules already added, and the destructor stops it before the link.
    TempDir dir;
    PacketLink link{dir.path() + "/9999.sock", dir.path() + "/8888.sock"};
    std::shared_ptr<GimbalModule> gimbal = std::make_shared<GimbalModule>();
    std::shared_ptr<CameraModule> camera = std::make_shared<CameraModule>();
    std::unique_ptr<VideoModule> video;
    std::string snapshot = dir.path() + "/snapshot.jpg";

    explicit SnapshotDevice(double everySeconds) {
        link.addModule(gimbal);
        link.addModule(camera);
        VideoModule::Options o;
        o.ringPath = dir.path() + "/frames.ring";
        o.snapshotPath = snapshot;
        o.snapshotEverySeconds = everySeconds;
        video = std::make_unique<VideoModule>(walking_person_scene(), o, link, gimbal, camera);
        link.start();
        video->start();
    }
    ~SnapshotDevice() {
        video->stop();
        link.stop();
    }
};

bool exists(const std::string& path) {
    return std::ifstream(path).good();
}

TEST(VideoSnapshot, RewrittenWhileRunningAndWrittenAtTheEnd) {
    SnapshotDevice device(1.0 / 30);  // every frame
    ASSERT_TRUE(eventually([&] { return exists(device.snapshot); }, 3000));
    // After stop(), the file holds the snapshot written at the end; the destructor calls stop() a
    // second time.
    device.video->stop();
    const auto d = decodeJpeg(readFile(device.snapshot));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, VideoModule::kLargeWidth);
    EXPECT_EQ(d->height, VideoModule::kLargeHeight);
    // The person walks in front of the camera at the start: a green box is drawn.
    bool anyGreen = false;
    // Samples every second pixel in each direction; the loops end at the first green pixel.
    for (int y = 0; y < d->height && !anyGreen; y += 2)
        for (int x = 0; x < d->width && !anyGreen; x += 2) anyGreen = greenish(d->at(x, y));
    EXPECT_TRUE(anyGreen);
}

TEST(VideoSnapshot, WithoutPeriodOnlyTheLastFrameAtTheEnd) {
    SnapshotDevice device(0);
    // With period 0, three published frames leave no file; only stop() writes it.
    ASSERT_TRUE(eventually([&] { return device.video->published() >= 3; }, 3000));
    EXPECT_FALSE(exists(device.snapshot));
    device.video->stop();
    const auto d = decodeJpeg(readFile(device.snapshot));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, VideoModule::kLargeWidth);
}

}  // namespace
}  // namespace devsim
