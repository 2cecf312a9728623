// What a user sees of the camera following a person, measured beside the
// device simulator (vordad in lock-step with the simulated camera, gimbal and
// video): the person is chosen standing, crosses the room at 30 degrees per
// second, stands, then steps 15 degrees aside at once and stands again.
// Prints, from the simulator's own trace:
//   - the framing error while crossing, once settled (mean, 95th percentile),
//   - the settle time after the 15 degree step (error below 0.1 for good),
//   - hunting: pan speed reversals per 10 s while the person stands.
// Not a test: it asserts nothing and exits 1 only when the run itself fails.
//
//   following_measure [--fast] [--speed=<deg/s>] [--size=<width>,<height>]
//                     [--deploy=<binary root>] [--trace=<file>]
// --speed: the crossing speed (default 30); --size: the person's angular
// size in degrees (default: the simulator's); --deploy: another binary root
// to copy than the bundled one (to measure other tunables); --trace: where to
// keep the simulator's per-frame trace (to compare runs).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/ClosedLoop.h"
#include "support/Eventually.h"
#include "support/FramingMeasures.h"

namespace {

using closedloop::ClosedLoop;

constexpr int kPerson = 1;
// Scene seconds.
constexpr double kTrackingAt = 1.0;
constexpr double kCrossStart = 4.0;
// The default crossing speed, degrees per second.
constexpr double kCrossSpeedDps = 30.0;
constexpr double kCrossEnd = 8.0;
constexpr double kStepAt = 12.0;
constexpr double kStepDeg = 15.0;
constexpr double kEnd = 18.0;
// The crossing's first second is the loop catching up; the error is taken after it.
constexpr double kCatchUpS = 1.0;
constexpr int kWaitMs = 120000;

devsim::Scene crossing(double speed, double width, double height) {
    devsim::Scene scene;
    auto person = closedloop::crossing_person(kPerson, {kCrossStart, kCrossEnd, speed, kStepAt, kStepDeg});
    if (width > 0) person.width = width;
    if (height > 0) person.height = height;
    scene.subjects.push_back(person);
    return scene;
}

std::string seconds(const std::optional<double>& s) {
    return s ? std::to_string(*s) + " s" : std::string("never");
}

}  // namespace

int main(int argc, char** argv) {
    bool fast = false;
    double width = 0, height = 0, speed = kCrossSpeedDps;
    std::string deployDir = DEPLOY_DIR;
    std::string tracePath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool ok = true;
        if (arg == "--fast") {
            fast = true;
        } else if (arg.rfind("--deploy=", 0) == 0) {
            deployDir = arg.substr(9);
        } else if (arg.rfind("--trace=", 0) == 0) {
            tracePath = arg.substr(8);
            ok = !tracePath.empty();
        } else if (arg.rfind("--speed=", 0) == 0) {
            ok = std::sscanf(arg.c_str(), "--speed=%lf", &speed) == 1 && speed > 0;
        } else {
            ok = std::sscanf(arg.c_str(), "--size=%lf,%lf", &width, &height) == 2 && width > 0 && height > 0;
        }
        if (!ok) {
            std::cerr << "usage: following_measure [--fast] [--speed=<deg/s>] [--size=<width>,<height>] "
                         "[--deploy=<binary root>] [--trace=<file>]\n";
            return 2;
        }
    }
    ClosedLoop loop({VORDAD_PATH, deployDir, crossing(speed, width, height), fast, nullptr, nullptr});
    // Tracking is asked for between two frames the simulator holds apart, so
    // that every run starts to follow on the same frame.
    const uint64_t trackingFrame = ClosedLoop::frame_at(kTrackingAt);
    if (!loop.hold_before(trackingFrame, kWaitMs) ||
        !eventually([&] { return loop.human_offset_x().has_value(); }, kWaitMs)) {
        std::cerr << "the service did not start\n" << loop.service().output();
        return 1;
    }
    const double offsetX = *loop.human_offset_x();
    const bool tracking = loop.ask_work_mode(closedloop::kTrackingMode, kWaitMs);
    loop.release();
    if (!tracking) {
        std::cerr << "tracking was not set\n" << loop.service().output();
        return 1;
    }
    const double selectedAt = ClosedLoop::frame_time(trackingFrame);
    // Held after the last frame, so that every run's trace ends on it.
    if (!loop.hold_before(ClosedLoop::frame_at(kEnd) + 1, kWaitMs * 4)) {
        std::cerr << "the scene did not run to its end\n";
        return 1;
    }
    const auto frames = loop.finish();
    if (!tracePath.empty()) {
        std::error_code ec;
        std::filesystem::copy_file(loop.trace_path(), tracePath,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) std::cerr << "the trace was not kept: " << ec.message() << "\n";
    }

    std::vector<double> crossingErrors;
    int outOfView = 0;
    for (const auto& f : frames) {
        const double t = f.seconds();
        if (t >= selectedAt && !closedloop::in_view(f, kPerson)) ++outOfView;
        if (t < kCrossStart + kCatchUpS || t >= kCrossEnd) continue;
        if (const auto e = closedloop::framing_error(f, kPerson, offsetX)) crossingErrors.push_back(*e);
    }
    const auto crossingSpread = closedloop::spread(crossingErrors);
    const auto crossSettle = closedloop::settle_time(frames, kPerson, offsetX, kCrossStart, kCrossEnd);
    const auto stopSettle = closedloop::settle_time(frames, kPerson, offsetX, kCrossEnd, kStepAt);
    const auto stepSettle = closedloop::settle_time(frames, kPerson, offsetX, kStepAt, kEnd);
    const double standingFrom = kCrossEnd + stopSettle.value_or(kStepAt - kCrossEnd);
    const double huntingStanding = closedloop::hunting(frames, standingFrom, kStepAt);
    const double huntingAfterStep =
        closedloop::hunting(frames, kStepAt + stepSettle.value_or(kEnd - kStepAt), kEnd);

    std::cout << "frames " << frames.size() << ", selected at " << selectedAt << " s, offset_x " << offsetX
              << ", frames out of view after selection " << outOfView << "\n"
              << "crossing at " << speed << " deg/s, framing error after " << kCatchUpS << " s: mean "
              << crossingSpread.mean << ", p95 " << crossingSpread.p95 << ", max " << crossingSpread.max
              << " (" << crossingSpread.count << " frames); settled while crossing after "
              << seconds(crossSettle) << "\n"
              << "settle time after the stop " << seconds(stopSettle) << ", after the " << kStepDeg
              << " deg step " << seconds(stepSettle) << "\n"
              << "hunting while standing: " << huntingStanding << " reversals per 10 s after the stop, "
              << huntingAfterStep << " after the step\n";
    return 0;
}
