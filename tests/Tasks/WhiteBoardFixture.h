#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "GimbalHarness.h"
#include "Tasks/TaskWhiteBoard.h"
#include "kelo_core/Annotation.h"
#include "kelo_core/Image.h"

// The whiteboard task of this process fed by hand, frame by frame, on the
// test's thread (the pipeline thread's role), with the bundled board and
// laser-spot detectors reading each frame's annotations, and the simulated
// gimbal and camera process on the packet link receiving what the task
// sends. The work mode is WHITE-BOARD and the task enabled.
class WhiteBoardFixture : public ::testing::Test {
public:
    using Corners = std::array<Point<float>, 4>;

    // What a frame shows.
    struct Shot {
        bool board = false;
        Corners corners{};
        bool laser = false;
        Point<float> spot;
    };

    // A board well inside the picture (reasonable) and one pressed into the
    // top-left corner, far off centre (not reasonable).
    static const Corners kCentredBoard;
    static const Corners kCornerBoard;
    // A laser spot on the centred board, and one off it.
    static const Point<float> kSpotOnBoard;
    static const Point<float> kSpotOffBoard;

    // Frames 30 per second, stamped in microseconds from the first.
    static constexpr int64_t kFramePeriodUs = 33333;

protected:
    void SetUp() override;

    static AnnotationRecord truthOf(const Shot& shot);
    // A frame as the frame reader delivers it: a landscape small image of the
    // board detector's input size and a larger one, both showing `shot`, and
    // the time stamp. With `large` given, that image is the large one (its
    // pixels and annotations are overwritten), as the reader reuses its images.
    TaskDependency frame(const Shot& shot, int64_t timeUs, const ImageBase::Ptr& large = nullptr);
    // Runs one pass on a frame of `shot` stamped one period after the last.
    void pass(const Shot& shot, const ImageBase::Ptr& large = nullptr);
    // The camera's time goes on by `ms` before the next frame (frames lost,
    // or a board search that takes long).
    void skipFrameTime(double ms) { nowUs_ += static_cast<int64_t>(ms * 1000); }

    // The result packets (AI command 472) that reached the simulated camera
    // since the test began, after every packet sent so far has arrived.
    std::vector<std::string> resultPayloads();

    static GimbalHarness& prepared();

    GimbalHarness& h = prepared();
    std::shared_ptr<TaskWhiteBoard> task;
    int64_t fid_ = 0;
    int64_t nowUs_ = 0;
    size_t resultsBefore_ = 0;
};

// The payload's fields.
struct ResultPayload {
    uint8_t laser = 0, board = 0, type = 0;
    float laserX = 0, laserY = 0;
    float corners[8] = {};
};
ResultPayload decodeResult(const std::string& payload);
