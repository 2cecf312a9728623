/*
 * Sets up one closed-loop run in a temporary directory. It copies the deploy tree with its server
 * ports set to 0, starts the packet link on two sockets there, adds camera and gimbal modules, and
 * starts a lock-step video that writes the frame ring and a trace. It then starts vordad with its
 * IPC and dump directories pointed into the run. App commands travel as SimPackets through the
 * router, and each answer is matched by its SEQ. Teardown stops the service first, then the video,
 * then the router. Frame sequences are 1-based and map to scene seconds at kFps.
 */
#include "support/ClosedLoop.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "Settings/USetings.pb.h"
#include "support/Eventually.h"

namespace closedloop {

namespace {

// The single rate for both the video's pace and the frame_time/frame_at conversions.
constexpr uint32_t kFps = 30;

// A missing file reads as an empty string; human_offset_x relies on this to return nullopt.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

ClosedLoop::ClosedLoop(Options options) : options_(std::move(options)) {
    // dir_ is declared before the pointer members, so the directory exists before anything here
    // uses its path.
    const std::string root = makeBinaryRoot();
    router_ = std::make_unique<devsim::PacketLink>(dir_.path() + "/9999.sock", dir_.path() + "/8888.sock");
    camera_ = std::make_shared<devsim::CameraModule>();
    gimbal_ = std::make_shared<devsim::GimbalModule>();
    router_->addModule(camera_);
    router_->addModule(gimbal_);
    devsim::VideoModule::Options vo;
    vo.ringPath = dir_.path() + "/" + framering::kFileName;
    vo.pace = framering::PaceMode::LockStep;
    vo.fps = kFps;
    vo.fast = options_.fast;
    vo.tracePath = trace_path();
    // Before the link starts: a lock-step video steps the devices itself.
    video_ = std::make_unique<devsim::VideoModule>(options_.scene, vo, *router_, gimbal_, camera_);
    router_->start();
    video_->start();

    // These directories must exist before the service starts, because its arguments point into
    // them.
    std::filesystem::create_directories(dir_.path() + "/user");
    std::filesystem::create_directories(dir_.path() + "/logs");
    // Frame dumps in the run's own directory, apart from other runs.
    std::filesystem::create_directories(dir_.path() + "/dumps");
    const std::vector<std::string> args = {
        "--binaryRootPath=" + root, "--userdataRootPath=" + dir_.path() + "/user",
        "--glogLogDir=" + dir_.path() + "/logs", "--glogStderrThreshold=INFO"};
    service_ = std::make_unique<ChildProcess>(
        options_.vordadPath, args,
        std::map<std::string, std::string>{{"VORDA_IPC_DIR", dir_.path()},
                                           {"VORDA_DUMP_DIR", dir_.path() + "/dumps"}},
        dir_.path() + "/output.txt");
}

// Ending vordad first stops it from talking to a video and router that are being stopped. The
// ChildProcess destructor also checks its output for a sanitizer report.
ClosedLoop::~ClosedLoop() {
    service_.reset();
    if (video_) video_->stop();
    if (router_) router_->stop();
}

std::string ClosedLoop::makeBinaryRoot() const {
    const std::string root = dir_.path() + "/bin";
    std::filesystem::copy(options_.deployDir, root, std::filesystem::copy_options::recursive);
    // The private TCP port left to the system, so that runs can go side by side.
    const std::string cfg = root + "/config/common/default.json";
    auto doc = nlohmann::json::parse(readFile(cfg));
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    doc["AIPrivateServer"]["port"] = 0;
    doc["HttpServer"]["port"] = 0;
    // configure runs after the port overrides, so a test can set the ports again.
    if (options_.configure) options_.configure(doc);
    std::ofstream(cfg, std::ios::trunc) << doc.dump(2);
    if (options_.prepareRoot) options_.prepareRoot(root);
    return root;
}

uint64_t ClosedLoop::frames() const {
    return video_ ? video_->published() : 0;
}

// Sequence 1 is at 0 s and sequence 31 is at 1.0 s; sequence 0 is treated as 0 s.
double ClosedLoop::frame_time(uint64_t sequence) {
    return sequence == 0 ? 0.0 : static_cast<double>(sequence - 1) / kFps;
}

uint64_t ClosedLoop::frame_at(double t) {
    // This inverts frame_time with rounding to the nearest frame: t = 1.0 gives 30 + 1 = 31, and t
    // = 0.02 gives llround(0.6) + 1 = 2.
    return static_cast<uint64_t>(std::llround(t * kFps)) + 1;
}

bool ClosedLoop::wait_for_frame(uint64_t sequence, int timeoutMs) const {
    return eventually([&] { return frames() >= sequence; }, timeoutMs);
}

bool ClosedLoop::hold_before(uint64_t sequence, int timeoutMs) {
    // On timeout the hold is lifted, so the video does not stop later at a frame that no test is
    // waiting on.
    video_->hold_before(sequence);
    if (eventually([&] { return video_->held(); }, timeoutMs)) return true;
    video_->release();
    return false;
}

void ClosedLoop::release() {
    video_->release();
}

std::optional<uint16_t> ClosedLoop::send_ai_command(int cmdid, const std::string& payload) {
    devsim::SimPacket p;
    p.pktType = devsim::kSyncCon;
    p.sender = kDevApp;
    p.receiver = devsim::kDevAi;
    p.cmdset = kAiCommandSet;
    p.cmdid = cmdid;
    p.payload = payload;
    // The payload type follows the payload, so an empty request is marked as having no payload.
    p.pldType = payload.empty() ? devsim::kPayloadEmpty : devsim::kPayloadBinary;
    p.seq = router_->nextSeq();
    // SEQ comes from the router's counter, and wait_for_answer matches the acknowledge by it.
    if (!router_->send(p)) return std::nullopt;
    return p.seq;
}

bool ClosedLoop::wait_for_answer(uint16_t seq, int timeoutMs, devsim::SimPacket* answer) const {
    // This wait does not go through eventually(), so the test slow-down is applied to the timeout
    // here.
    return router_->waitFor(
        [seq](const devsim::SimPacket& p) {
            return p.pktType == devsim::kAck && p.sender == devsim::kDevAi && p.receiver == kDevApp &&
                   p.cmdset == kAiCommandSet && p.seq == seq;
        },
        testsupport::scaledMs(timeoutMs), answer);
}

bool ClosedLoop::ask_work_mode(uint8_t mode, int timeoutMs) {
    // The three payload bytes are the mode, sub mode 0 and preset flag 0; a single zero byte in
    // the answer means done.
    const auto seq = send_ai_command(kSetWorkMode, std::string{char(mode), 0, 0});
    devsim::SimPacket answer;
    return seq && wait_for_answer(*seq, timeoutMs, &answer) && answer.payload == std::string(1, '\0');
}

std::optional<double> ClosedLoop::human_offset_x() const {
    const std::string bytes = readFile(dir_.path() + "/user/userSetting.pb.bin");
    USettings::AiAllSettings all;
    if (bytes.empty() || !all.ParseFromString(bytes)) return std::nullopt;
    // When the file has no orientation field, the landscape settings are used.
    const bool landscape = !all.has_landscape() || all.landscape().value();
    const auto& settings = landscape ? all.landscape_settings() : all.portrait_settings();
    return settings.controller_options().human_controller().offset_x();
}

std::vector<TracedFrame> ClosedLoop::finish() {
    // Closing the trace writes out what it buffered.
    if (video_) video_->stop();
    return read_trace(trace_path());
}

devsim::Scene::Subject person(int id, std::vector<devsim::Scene::Keyframe> path) {
    devsim::Scene::Subject s;
    s.kind = 1;
    s.id = id;
    s.path = std::move(path);
    return s;
}

devsim::Scene::Subject crossing_person(int id, const Crossing& c) {
    // The distance covered while walking; for example, speed 10, start 1 and end 3 give 20
    // degrees. The 1 ms gap between the last two keyframes makes the step all but instant, and the
    // third field stays -2 in every keyframe.
    const double far = c.speed * (c.end - c.start);
    return person(id, {{0, 0, -2},
                       {c.start, 0, -2},
                       {c.end, far, -2},
                       {c.stepAt, far, -2},
                       {c.stepAt + 0.001, far + c.step, -2}});
}

}  // namespace closedloop
