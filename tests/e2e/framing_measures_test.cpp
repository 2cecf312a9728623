// The framing measures on small traces: what a frame of the simulator's
// trace says, the framing error in the camera's view, the settle time after
// a step and the count of pan reversals.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/VideoModule.h"
#include "support/FramingMeasures.h"

namespace {

using closedloop::TracedFrame;

constexpr int kSubject = 3;
// The trace writes four decimals.
constexpr double kTraceRounding = 5e-5;

// A frame at `t` seconds with the gimbal at `pan` and the subject (0.1 wide)
// centred at x = `cx` of the picture; cx < 0 leaves the subject out.
TracedFrame frame(double t, double pan, float cx, BoundBox<float> view = {0, 0, 1, 1}) {
    TracedFrame f;
    f.timeUs = static_cast<int64_t>(std::llround(t * 1e6));
    f.pan = pan;
    f.view = view;
    if (cx >= 0) f.subjects.push_back({kSubject, BoundBox<float>(cx - 0.05f, 0.3f, cx + 0.05f, 0.8f)});
    return f;
}

// Frames 0.1 s apart from `t0`, one per error value (offset 0, whole view).
std::vector<TracedFrame> errorsFrom(double t0, const std::vector<float>& errors) {
    std::vector<TracedFrame> frames;
    for (size_t i = 0; i < errors.size(); ++i)
        frames.push_back(frame(t0 + 0.1 * double(i), 0, 0.5f + errors[i]));
    return frames;
}

// Frames 0.1 s apart from 0, one per pan angle; no subject.
std::vector<TracedFrame> pans(const std::vector<double>& angles) {
    std::vector<TracedFrame> frames;
    for (size_t i = 0; i < angles.size(); ++i) frames.push_back(frame(0.1 * double(i), angles[i], -1));
    return frames;
}

}  // namespace

TEST(FramingMeasures, ReadsTheSimulatorsTraceLine) {
    AnnotationRecord truth;
    AnnotatedObject o;
    o.identity = kSubject;
    o.box = {0.1f, 0.2f, 0.3f, 0.9f};
    truth.objects.push_back(o);
    devsim::CameraPose pose;
    pose.pan = 12.5;
    pose.pitch = -3.25;
    const std::string line =
        devsim::VideoModule::trace_line(42, 1366667, pose, 1.5f, {0.125f, 0.125f, 0.875f, 0.875f}, truth);
    const auto f = closedloop::parse_trace_line(line);
    ASSERT_TRUE(f.has_value()) << line;
    EXPECT_EQ(f->seq, 42u);
    EXPECT_EQ(f->timeUs, 1366667);
    EXPECT_NEAR(f->pan, 12.5, kTraceRounding);
    EXPECT_NEAR(f->pitch, -3.25, kTraceRounding);
    EXPECT_NEAR(f->zoom, 1.5, kTraceRounding);
    EXPECT_NEAR(f->view.x0, 0.125, kTraceRounding);
    ASSERT_NE(f->subject(kSubject), nullptr);
    EXPECT_NEAR(f->subject(kSubject)->box.x1, 0.3, kTraceRounding);
    EXPECT_EQ(f->subject(kSubject + 1), nullptr);

    EXPECT_FALSE(closedloop::parse_trace_line(line.substr(0, line.size() / 2)).has_value());
    EXPECT_FALSE(closedloop::parse_trace_line("").has_value());
}

TEST(FramingMeasures, FramingErrorIsMeasuredInTheView) {
    struct Case {
        const char* name;
        float cx;
        BoundBox<float> view;
        double offsetX;
        double want;
    };
    const Case cases[] = {
        {"centred", 0.5f, {0, 0, 1, 1}, 0, 0},
        {"a fifth to the right", 0.7f, {0, 0, 1, 1}, 0, 0.2},
        {"a fifth to the left", 0.3f, {0, 0, 1, 1}, 0, 0.2},
        {"where the offset puts it", 0.6f, {0, 0, 1, 1}, 0.1, 0},
        {"left of the offset place", 0.5f, {0, 0, 1, 1}, 0.1, 0.1},
        {"in a view of half the picture, twice as far", 0.6f, {0.25f, 0.25f, 0.75f, 0.75f}, 0, 0.2},
        {"in a view off the picture's centre", 0.4f, {0.2f, 0.2f, 0.6f, 0.6f}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = closedloop::framing_error(frame(0, 0, c.cx, c.view), kSubject, c.offsetX);
        ASSERT_TRUE(e.has_value());
        EXPECT_NEAR(*e, c.want, 1e-6);
    }
    EXPECT_FALSE(closedloop::framing_error(frame(0, 0, -1), kSubject, 0).has_value());
    EXPECT_TRUE(closedloop::in_view(frame(0, 0, 0.3f, {0.25f, 0, 0.75f, 1}), kSubject));
    EXPECT_FALSE(closedloop::in_view(frame(0, 0, 0.2f, {0.25f, 0, 0.75f, 1}), kSubject));
    EXPECT_FALSE(closedloop::in_view(frame(0, 0, -1), kSubject));
}

TEST(FramingMeasures, SettleTimeIsWhenTheErrorStaysSmall) {
    struct Case {
        const char* name;
        std::vector<float> errors;  // 0.1 s apart from the step at 1 s
        std::optional<double> want;
    };
    const Case cases[] = {
        {"settled at once", {0.05f, 0.05f, 0.0f}, 0.0},
        {"after three frames", {0.3f, 0.2f, 0.15f, 0.09f, 0.05f, 0.02f}, 0.3},
        {"a pass below that does not last", {0.3f, 0.05f, 0.2f, 0.05f, 0.01f}, 0.3},
        {"overshoot counts by its size", {0.3f, -0.05f, -0.15f, 0.0f}, 0.3},
        {"never", {0.3f, 0.3f, 0.2f}, std::nullopt},
        {"out again at the end", {0.05f, 0.05f, 0.3f}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TracedFrame> frames = errorsFrom(0.5, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
        for (const TracedFrame& f : errorsFrom(1.0, c.errors)) frames.push_back(f);
        const auto t = closedloop::settle_time(frames, kSubject, 0, 1.0);
        ASSERT_EQ(t.has_value(), c.want.has_value());
        if (t) {
            EXPECT_NEAR(*t, *c.want, 1e-6);
        }
    }
    // The window's end leaves out what follows it; the subject gone never settles.
    const auto frames = errorsFrom(0, {0.3f, 0.05f, 0.05f, 0.3f});
    EXPECT_NEAR(closedloop::settle_time(frames, kSubject, 0, 0, 0.25).value_or(-1), 0.1, 1e-6);
    EXPECT_FALSE(closedloop::settle_time({frame(0, 0, -1), frame(0.1, 0, -1)}, kSubject, 0, 0).has_value());
}

TEST(FramingMeasures, HuntingCountsPanReversalsPerTenSeconds) {
    struct Case {
        const char* name;
        std::vector<double> pan;  // 0.1 s apart
        double want;
    };
    const Case cases[] = {
        {"at rest", {5, 5, 5, 5, 5}, 0},
        {"jitter below the rest speed", {5, 5.01, 5, 5.01, 5}, 0},
        {"one way", {0, 1, 2, 3, 4}, 0},
        // 0.4 s of frames: one reversal is 25 per 10 s.
        {"right then left", {0, 1, 2, 1, 0}, 25},
        {"right, a rest, then left", {0, 1, 1, 1, 0}, 25},
        {"back and forth", {0, 1, 0, 1, 0}, 75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(closedloop::hunting(pans(c.pan), 0, 100), c.want, 1e-6);
    }
    // Only the window counts: the reversal at 0.2 s lies before it.
    EXPECT_NEAR(closedloop::hunting(pans({0, 1, 0, -1, -2, -3}), 0.2, 100), 0, 1e-6);
}

TEST(FramingMeasures, SpreadGivesTheMeanAndThe95thPercentile) {
    std::vector<double> values;
    for (int i = 1; i <= 100; ++i) values.push_back(i);
    const auto s = closedloop::spread(values);
    EXPECT_EQ(s.count, 100u);
    EXPECT_DOUBLE_EQ(s.mean, 50.5);
    EXPECT_DOUBLE_EQ(s.p95, 95);
    EXPECT_DOUBLE_EQ(s.max, 100);
    EXPECT_EQ(closedloop::spread({}).count, 0u);
}
