// Two lock-step runs of one scene with the same build give the same trace:
// vordad beside the device simulator, as fast as the service goes, the
// tracking mode set between the same two frames, the person chosen standing
// and followed as it walks. Whatever the threads' timing, every frame's
// work starts from the same state, so the gimbal's pose frame by frame, and
// with it what the camera showed, repeats exactly.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/ClosedLoop.h"
#include "support/Eventually.h"

namespace {

using closedloop::ClosedLoop;

constexpr int kPerson = 1;
// Scene seconds: the person stands, is chosen, then walks off to the side.
constexpr double kSelectAt = 1.0;
constexpr double kWalkFrom = 1.5;
constexpr double kEnd = 4.0;
constexpr double kWalkSpeedDps = 12.0;
// Real time the service needs to start and to run the scene as fast as it
// goes, on an unloaded machine.
constexpr int kStartMs = 20000;
constexpr int kSceneMs = 30000;

devsim::Scene walkingPerson() {
    devsim::Scene scene;
    scene.subjects.push_back(closedloop::person(
        kPerson, {{0, -6, -2}, {kWalkFrom, -6, -2}, {kEnd, -6 + kWalkSpeedDps * (kEnd - kWalkFrom), -2}}));
    return scene;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One run; the trace's text, empty when the run failed (with the reason
// reported).
std::string traceOfOneRun() {
    ClosedLoop loop({VORDAD_PATH, DEPLOY_DIR, walkingPerson(), true, nullptr});
    const auto seq = loop.send_ai_command_before(ClosedLoop::frame_at(kSelectAt), closedloop::kSetWorkMode,
                                                 std::string{char(closedloop::kTrackingMode), 0, 0});
    if (!seq) {
        ADD_FAILURE() << "the selection's frame was written before it could be planned";
        return "";
    }
    devsim::SimPacket answer;
    if (!loop.wait_for_answer(*seq, kStartMs, &answer) || answer.payload != std::string(1, '\0')) {
        ADD_FAILURE() << "tracking was not set\n" << loop.service().output();
        return "";
    }
    if (!loop.wait_for_frame(ClosedLoop::frame_at(kEnd), kSceneMs)) {
        ADD_FAILURE() << "the scene did not run to its end\n" << loop.service().output();
        return "";
    }
    loop.finish();
    // Exactly the frames up to the scene's end: the video may have gone on
    // while the test looked.
    const std::string text = readFile(loop.trace_path());
    size_t end = 0;
    for (uint64_t i = 0; i < ClosedLoop::frame_at(kEnd) && end != std::string::npos; ++i)
        end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

TEST(LockStep, TwoRunsOfOneSceneGiveTheSameTrace) {
    const std::string first = traceOfOneRun();
    ASSERT_FALSE(first.empty());
    const std::string second = traceOfOneRun();
    ASSERT_FALSE(second.empty());

    // The loop was closed: the camera turned after the walking person.
    const std::string last = first.substr(first.rfind("{\"seq\""));
    const auto parsed = closedloop::parse_trace_line(last.substr(0, last.find('\n')));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_GT(parsed->pan, 5.0) << last;

    if (first == second) return;
    // Where they part, for the report.
    size_t at = 0;
    while (at < first.size() && at < second.size() && first[at] == second[at]) ++at;
    const size_t line = first.rfind('\n', at);
    const size_t from = line == std::string::npos ? 0 : line + 1;
    ADD_FAILURE() << "the runs part at\n  " << first.substr(from, first.find('\n', at) - from) << "\n  "
                  << second.substr(from, second.find('\n', at) - from);
}

}  // namespace
