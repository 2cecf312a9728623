// The whole frame path at 30 fps, measured on the real processes: vordad
// beside the device simulator (router, camera, gimbal and video in this
// process), and beside it in the same run a floor: a hand-written process
// that waits on the same kind of frame ring, checks the slot, copies both
// images and the records, acknowledges and sends one result datagram. The
// floor is what a reader that copies the frame out of the ring pays (the
// service reads the large image in place); the ratios to it are the figures.
//
// For each pace (lock-step, real time) and for the service's TRACKING and
// NORMAL work modes it prints the worker's CPU per frame and its context
// switches per frame (all of the worker's threads, from /proc), and in
// TRACKING the time from a frame's publication to the gimbal speed command
// and to the per-frame result (4/6) that follow it. Idle: the service beside
// the simulator without video, its wake-ups (voluntary context switches) per
// second and its CPU.
// Not a test: it asserts nothing and exits 1 only when the run itself fails.
//
//   frame_path [--seconds=<s>] [--vordad=<path>] [--deploy=<binary root>] [--idle]
// --idle: only the idle figures.
//   frame_path --floor --dir=<socket dir>     (the floor process itself)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelo_util/FrameRing.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/Scene.h"
#include "sim/SimPacket.h"
#include "sim/VideoModule.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Command sets and ids as the router sees them: set 4 carries both the work-mode request (id 10)
// and the per-frame result (id 6, printed as 4/6), set 3 is the gimbal's, and 11 is the sender
// used to pose as the app.
constexpr int kAiSet = 4;
constexpr int kDevApp = 11;
constexpr int kSetWorkMode = 10;
constexpr int kResultId = 6;
constexpr int kGimbalSet = 3;
// The gimbal's speed command (set 3, id 5), which the following controller sends.
constexpr int kGimbalSpeed = 5;
// The first payload byte of the work-mode request.
constexpr uint8_t kNormal = 0, kTracking = 2;
// How long to wait for the service's first packet and for its worker child to appear.
constexpr int kStartMs = 60000;

// Steady-clock microseconds from an arbitrary epoch; only differences mean anything, and the ring
// watcher and the packet callback both stamp with it, so their times compare.
double nowUs() {
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// Reads the whole file; a file that cannot be opened gives an empty string, so a /proc thread that
// ended mid-scan just parses to nothing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// ---- the floor --------------------------------------------------------------------

// Waits on the ring, copies each frame's images and records, acknowledges
// it and sends one result datagram to the router, until killed.
int runFloor(const std::string& dir) {
    // The floor binds 8888.sock, the address the simulator's router sends to, and sends its
    // results to the router's 9999.sock.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un self{}, router{};
    self.sun_family = router.sun_family = AF_UNIX;
    const std::string selfPath = dir + "/8888.sock", routerPath = dir + "/9999.sock";
    std::snprintf(self.sun_path, sizeof self.sun_path, "%s", selfPath.c_str());
    std::snprintf(router.sun_path, sizeof router.sun_path, "%s", routerPath.c_str());
    // Removes a socket file left from an earlier run, which would make bind fail.
    unlink(selfPath.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
        std::perror("floor: bind");
        return 1;
    }
    std::unique_ptr<framering::RingFile> ring;
    std::string why;
    const std::string ringPath = dir + "/" + framering::kFileName;
    // The ring is created by the simulator's video module, so the floor polls every 100 ms until
    // it can open it.
    while (!(ring = framering::RingFile::open(ringPath, why)))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<uint8_t> large, small;
    devsim::SimPacket result;
    result.pktType = devsim::kNon;
    result.sender = devsim::kDevAi;
    result.receiver = devsim::kDevCamera;
    result.cmdset = kAiSet;
    result.cmdid = kResultId;
    result.pldType = devsim::kPayloadBinary;
    // Sequence of the newest frame handled; 0 means none yet.
    uint64_t last = 0;
    uint8_t* published = ring->data() + framering::kOffPublished;
    for (;;) {
        const uint64_t newest = framering::load_acquire(published);
        // Only the newest published frame is read: if the floor falls behind, the frames in
        // between are skipped, not queued.
        if (newest <= last) {
            framering::wait_on(published, newest, 100);
            continue;
        }
        const uint64_t want = newest;
        const uint8_t* slot = ring->slot(want);
        framering::SlotInfo info;
        // The slot's sequence is checked before and after the copies; if the writer reuses the
        // slot meanwhile, the second check fails and no result is sent for a torn frame.
        if (framering::load_acquire(slot + framering::kOffSequence) == want &&
            framering::parse_frame_slot(slot, ring->header().slotSize, info, why)) {
            large.resize(info.large.bytes());
            small.resize(info.small.bytes());
            std::memcpy(large.data(), slot + info.largeOffset, large.size());
            std::memcpy(small.data(), slot + info.smallOffset, small.size());
            // Orders the two copies before the re-read of the slot's sequence.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (framering::load_relaxed(slot + framering::kOffSequence) == want) {
                // The packet sequence keeps the low 16 bits; the payload is the 8-byte frame
                // sequence in host byte order followed by the object count as one byte.
                result.seq = static_cast<uint16_t>(want);
                result.payload.assign(reinterpret_cast<const char*>(&want), sizeof want);
                result.payload.push_back(static_cast<char>(info.annotations.objects.size()));
                const std::string bytes = devsim::encode(result);
                sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&router), sizeof router);
            }
        }
        // Every newest frame is acknowledged whether or not it was copied, so the acknowledged
        // sequence keeps pace with publication.
        last = want;
        framering::store_release(ring->data() + framering::kOffAcknowledged, want);
        framering::wake_all(ring->data() + framering::kOffAcknowledged);
    }
}

// ---- process figures --------------------------------------------------------------

struct Usage {
    // All three figures are totals since each thread began; a window's figure is the difference of
    // two snapshots taken with operator-.
    double cpuNs = 0;      // on-CPU time of every thread
    double voluntary = 0;  // voluntary context switches (a wait that was woken)
    double switches = 0;   // all context switches
    // Voluntary switches by thread name, to tell who wakes.
    std::map<std::string, double> byThread;
};

// Sums over every thread in /proc/<pid>/task: the first field of schedstat is on-CPU nanoseconds,
// and status gives the two switch counts. An unreadable task directory leaves every figure at
// zero.
Usage usageOf(pid_t pid) {
    Usage u;
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(taskDir, ec)) {
        const std::string dir = entry.path().string();
        std::istringstream sched(readFile(dir + "/schedstat"));
        double ns = 0;
        if (sched >> ns) u.cpuNs += ns;
        std::string name = readFile(dir + "/comm");
        // comm ends with a newline; threads of the same name share one byThread entry.
        if (!name.empty() && name.back() == '\n') name.pop_back();
        std::istringstream status(readFile(dir + "/status"));
        for (std::string line; std::getline(status, line);) {
            double n = 0;
            // A voluntary count goes into both the voluntary and the total switches.
            if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %lf", &n) == 1) {
                u.voluntary += n;
                u.switches += n;
                u.byThread[name] += n;
            } else if (std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %lf", &n) == 1) {
                u.switches += n;
            }
        }
    }
    return u;
}

// Names present only in the earlier snapshot end up negative; printByThread leaves out counts that
// are not positive.
Usage operator-(const Usage& a, const Usage& b) {
    Usage d{a.cpuNs - b.cpuNs, a.voluntary - b.voluntary, a.switches - b.switches, a.byThread};
    for (const auto& [name, n] : b.byThread) d.byThread[name] -= n;
    return d;
}

// Rounds to the nearest rank: index = round(p·(n−1)), so with 10 values p 0.5 takes index 5 and
// with 101 values p 0.99 takes index 99. An empty input gives −1, which the report reads as no
// figure.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// ---- one side of the run: the simulator and the process beside it ------------------

struct Window {
    // frames counts the frames published in the window; the two vectors hold per-frame latencies
    // in microseconds.
    Usage usage;
    double frames = 0;
    double seconds = 0;
    std::vector<double> toSpeedUs, toResultUs;
};

// One measured setup: a temporary directory holding the sockets and the ring, the simulator's
// router with camera and gimbal (and video when asked) in this process, and a child process beside
// them. The router is started before the child is launched.
class Side {
public:
    // `floor`: the floor process instead of vordad; `video`: with the camera's video.
    Side(const std::string& self, const std::string& vordad, const std::string& deploy, bool floor,
         bool video, framering::PaceMode pace)
        : floor_(floor) {
        // The router listens on 9999.sock and addresses 8888.sock, the peer address that runFloor
        // binds.
        router_ =
            std::make_unique<devsim::PacketLink>(dir_.path() + "/9999.sock", dir_.path() + "/8888.sock");
        camera_ = std::make_shared<devsim::CameraModule>();
        gimbal_ = std::make_shared<devsim::GimbalModule>();
        router_->addModule(camera_);
        router_->addModule(gimbal_);
        // onPacket runs on the router's side, away from the caller, so what it records goes under
        // mutex_.
        router_->setCallback([this](const devsim::SimPacket& p) { onPacket(p); });
        if (video) {
            devsim::VideoModule::Options vo;
            vo.ringPath = dir_.path() + "/" + framering::kFileName;
            vo.pace = pace;
            vo.fps = 30;
            video_ = std::make_unique<devsim::VideoModule>(devsim::walking_person_scene(), vo, *router_,
                                                           gimbal_, camera_);
        }
        router_->start();
        if (video_) {
            video_->start();
            // The watcher exists only with video, since without it there is no ring to watch.
            watcher_ = std::thread([this] { watchRing(); });
        }
        if (floor) {
            process_ = std::make_unique<ChildProcess>(
                self, std::vector<std::string>{"--floor", "--dir=" + dir_.path()},
                std::map<std::string, std::string>{}, dir_.path() + "/output.txt");
            // The floor is a single process, so its pid is the worker measured.
            worker_ = process_->pid();
            return;
        }
        const std::string root = binaryRoot(deploy);
        std::filesystem::create_directories(dir_.path() + "/user");
        std::filesystem::create_directories(dir_.path() + "/logs");
        process_ = std::make_unique<ChildProcess>(
            vordad,
            std::vector<std::string>{"--binaryRootPath=" + root,
                                     "--userdataRootPath=" + dir_.path() + "/user",
                                     "--glogLogDir=" + dir_.path() + "/logs"},
            std::map<std::string, std::string>{{"VORDA_IPC_DIR", dir_.path()}}, dir_.path() + "/output.txt");
        // For vordad the measured worker is its first child process, waited for up to kStartMs; a
        // result of 0 or less is treated by main as a failed start.
        worker_ = process_->firstChild(kStartMs);
    }

    // The child is stopped first; stopping_ then lets the watcher leave its bounded wait; the
    // video module goes before the router because it holds a reference to it.
    ~Side() {
        process_.reset();
        stopping_ = true;
        if (video_) video_->stop();
        if (watcher_.joinable()) watcher_.join();
        router_->stop();
    }

    pid_t worker() const { return worker_; }
    std::string output() const { return process_->output(); }

    // Sets the service's work mode as the app does; true once acknowledged.
    // A refusal is asked again like a request left unanswered: right after
    // start-up TRACKING is refused until a first frame has shown a subject.
    bool setMode(uint8_t mode) {
        // The service talks first (its camera status poll) once it listens.
        if (!router_->waitFor([](const devsim::SimPacket& p) { return p.sender == devsim::kDevAi; },
                              kStartMs))
            return false;
        // Up to 60 attempts, each waiting up to 1 s for the acknowledgement and then 500 ms, so a
        // refusal is retried for roughly half a minute to a minute and a half.
        for (int attempt = 0; attempt < 60; ++attempt) {
            devsim::SimPacket p;
            p.pktType = devsim::kSyncCon;
            p.sender = kDevApp;
            p.receiver = devsim::kDevAi;
            p.cmdset = kAiSet;
            p.cmdid = kSetWorkMode;
            // Three bytes: the mode, then two zero bytes.
            p.payload = std::string{char(mode), 0, 0};
            p.pldType = devsim::kPayloadBinary;
            // Each attempt takes a new sequence, so an acknowledgement is only matched to the
            // attempt that carries it.
            p.seq = router_->nextSeq();
            const uint16_t seq = p.seq;
            devsim::SimPacket answer;
            if (router_->send(p) &&
                router_->waitFor(
                    [seq](const devsim::SimPacket& a) {
                        // The acknowledgement is matched on sequence, sender, type and set; only a
                        // payload of one zero byte counts as acceptance, and anything else is
                        // treated as a refusal.
                        return a.pktType == devsim::kAck && a.sender == devsim::kDevAi && a.seq == seq &&
                               a.cmdset == kAiSet;
                    },
                    1000, &answer) &&
                answer.payload == std::string(1, '\0')) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return false;
    }

    // The worker's figures over `seconds` from now.
    Window measure(double seconds) {
        Window w;
        // The ring's published count before and after the window; its difference is the frame
        // count.
        const uint64_t firstFrame = video_ ? video_->published() : 0;
        const Usage before = usageOf(worker_);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        w.usage = usageOf(worker_) - before;
        // The elapsed time actually measured, not the requested one, is what the per-second
        // figures divide by.
        w.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const uint64_t lastFrame = video_ ? video_->published() : 0;
        w.frames = static_cast<double>(lastFrame - firstFrame);
        // Starts one past the first frame and stops before the last, since each frame needs the
        // next one's publication time as its upper bound.
        if (video_) latencies(firstFrame + 1, lastFrame, w);
        return w;
    }

private:
    // Copies the deploy tree into the temporary directory and rewrites the copy's default.json
    // with both server ports set to 0, leaving the deploy tree itself unchanged.
    std::string binaryRoot(const std::string& deploy) const {
        const std::string root = dir_.path() + "/bin";
        std::filesystem::copy(deploy, root, std::filesystem::copy_options::recursive);
        const std::string cfg = root + "/config/common/default.json";
        auto doc = nlohmann::json::parse(readFile(cfg));
        doc["AIPrivateServer"]["port"] = 0;
        doc["HttpServer"]["port"] = 0;
        std::ofstream(cfg, std::ios::trunc) << doc.dump(2);
        return root;
    }

    // The time of each frame's publication, seen as any reader of the ring sees it.
    void watchRing() {
        std::unique_ptr<framering::RingFile> ring;
        std::string why;
        const std::string path = dir_.path() + "/" + framering::kFileName;
        // Polls every 20 ms until the video module has created the ring, or until the Side is
        // stopping.
        while (!stopping_ && !(ring = framering::RingFile::open(path, why)))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!ring) return;
        const uint8_t* published = ring->data() + framering::kOffPublished;
        uint64_t seen = 0;
        while (!stopping_) {
            const uint64_t newest = framering::load_acquire(published);
            if (newest == seen) {
                framering::wait_on(published, seen, 100);
                continue;
            }
            const double t = nowUs();
            std::lock_guard<std::mutex> lock(mutex_);
            // Frames published together since the last wake-up share one timestamp: with seen 10
            // and newest 12, frames 11 and 12 both get t.
            for (uint64_t s = seen + 1; s <= newest; ++s) publishedUs_[s] = t;
            seen = newest;
        }
    }

    void onPacket(const devsim::SimPacket& p) {
        // Only the service's own packets are counted and timed.
        if (p.sender != devsim::kDevAi) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++commands_[std::to_string(p.receiver) + ":" + std::to_string(p.cmdset) + "/" +
                        std::to_string(p.cmdid)];
        }
        const bool speed = p.cmdset == kGimbalSet && p.cmdid == kGimbalSpeed;
        // Acknowledgements are left out, so only the per-frame result the service sends to the
        // camera is timed.
        const bool result = p.cmdset == kAiSet && p.cmdid == kResultId && p.receiver == devsim::kDevCamera &&
                            p.pktType != devsim::kAck;
        if (!speed && !result) return;
        const double t = nowUs();
        std::lock_guard<std::mutex> lock(mutex_);
        (speed ? speedUs_ : resultUs_).push_back(t);
    }

    // For each frame of the window: the first command of each kind after its
    // publication and before the next frame's.
    void latencies(uint64_t first, uint64_t last, Window& w) {
        // Example: a frame published at 1000 us and the next at 34333 us; a speed command at 1800
        // us gives 800 us, while one arriving only after 34333 us is counted for the next frame
        // and none for this one.
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint64_t s = first; s < last; ++s) {
            const auto from = publishedUs_.find(s), to = publishedUs_.find(s + 1);
            if (from == publishedUs_.end() || to == publishedUs_.end()) continue;
            for (auto [times, out] :
                 {std::make_pair(&speedUs_, &w.toSpeedUs), std::make_pair(&resultUs_, &w.toResultUs)}) {
                const auto it = std::lower_bound(times->begin(), times->end(), from->second);
                if (it != times->end() && *it < to->second) out->push_back(*it - from->second);
            }
        }
    }

    bool floor_;
    TempDir dir_;
    std::unique_ptr<devsim::PacketLink> router_;
    std::shared_ptr<devsim::CameraModule> camera_;
    std::shared_ptr<devsim::GimbalModule> gimbal_;
    std::unique_ptr<devsim::VideoModule> video_;
    std::unique_ptr<ChildProcess> process_;
    pid_t worker_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
    // Guards the publication times, both command time lists and the command counts, which the
    // watcher, the router's callback and the caller all touch.
    std::mutex mutex_;
    // Frame sequence to publication time in microseconds, kept for the Side's whole life.
    std::map<uint64_t, double> publishedUs_;
    std::vector<double> speedUs_, resultUs_;
    std::map<std::string, int> commands_;

public:
    // The service's packets so far by receiver and command, for the record.
    std::string commands() {
        // Listed in the map's key order, as "receiver:set/id xcount".
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const auto& [name, n] : commands_) text += " " + name + " x" + std::to_string(n);
        return text;
    }
};

// ---- report -----------------------------------------------------------------------

struct Row {
    std::string name;
    // −1 means no figure; the ratio is printed only when here is at least 0 and the floor is above
    // 0.
    double here = -1, floor = -1;
    int digits = 2;
};

void print(const std::vector<Row>& rows) {
    std::printf("| %-58s | %10s | %10s | %7s |\n", "figure", "vordad", "floor", "ratio");
    std::printf("|%s|%s|%s|%s|\n", std::string(60, '-').c_str(), std::string(12, '-').c_str(),
                std::string(12, '-').c_str(), std::string(9, '-').c_str());
    for (const Row& r : rows) {
        char ratio[32] = "-";
        if (r.here >= 0 && r.floor > 0) std::snprintf(ratio, sizeof ratio, "%.1fx", r.here / r.floor);
        std::printf("| %-58s | %10.*f | %10.*f | %7s |\n", r.name.c_str(), r.digits, r.here, r.digits,
                    r.floor, ratio);
    }
    std::fflush(stdout);
}

// Nanoseconds over 1e6 give milliseconds; with no frames, as on an idle side, the figure is −1.
double perFrameMs(const Window& w) {
    return w.frames > 0 ? w.usage.cpuNs / 1e6 / w.frames : -1;
}
double switchesPerFrame(const Window& w) {
    return w.frames > 0 ? w.usage.switches / w.frames : -1;
}
double ms(const std::vector<double>& us, double p) {
    const double v = percentile(us, p);
    // Microseconds to milliseconds, keeping −1 as no figure.
    return v < 0 ? -1 : v / 1000.0;
}

struct PaceFigures {
    Window tracking, normal;
};

// The voluntary switches of each worker thread, divided by `per` (frames or
// seconds), on one line.
void printByThread(const char* title, const Usage& usage, double per) {
    // Only positive counts are printed, divided by frames or seconds as the caller passes.
    std::printf("%s", title);
    for (const auto& [name, n] : usage.byThread) {
        if (n > 0 && per > 0) std::printf(" %s %.1f,", name.c_str(), n / per);
    }
    std::printf("\n");
}

}  // namespace

// Run without --floor it drives the measurement; with --floor it is the floor process that each
// floor Side launches from this same binary.
int main(int argc, char** argv) {
    double seconds = 10;
    std::string vordad = VORDAD_PATH, deploy = DEPLOY_DIR, floorDir;
    bool floor = false, idleOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--floor") {
            floor = true;
        } else if (arg == "--idle") {
            idleOnly = true;
        } else if (arg.rfind("--dir=", 0) == 0) {
            floorDir = arg.substr(6);
        } else if (arg.rfind("--vordad=", 0) == 0) {
            vordad = arg.substr(9);
        } else if (arg.rfind("--deploy=", 0) == 0) {
            deploy = arg.substr(9);
        } else if (std::sscanf(arg.c_str(), "--seconds=%lf", &seconds) != 1 || seconds <= 0) {
            std::cerr
                << "usage: frame_path [--seconds=<s>] [--vordad=<path>] [--deploy=<binary root>] [--idle]\n";
            return 2;
        }
    }
    // runFloor loops until the Side that launched it kills it.
    if (floor) return runFloor(floorDir);
    // This binary's own path, used to launch the floor.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Wait after a start or a mode change before a window is measured.
    constexpr double kSettleS = 3;

    std::map<framering::PaceMode, PaceFigures> service, base;
    std::vector<framering::PaceMode> paces{framering::PaceMode::LockStep, framering::PaceMode::RealTime};
    // With --idle both pace loops are skipped, so the report prints only the idle table.
    if (idleOnly) paces.clear();
    for (const auto pace : paces) {
        {
            // Each Side lives only in its block, so the service and the floor never run at the
            // same time.
            Side side(self, vordad, deploy, false, true, pace);
            // TRACKING is set first; setMode keeps retrying through the start-up refusal.
            if (side.worker() <= 0 || !side.setMode(kTracking)) {
                std::cerr << "the service did not start or refused TRACKING\n" << side.output();
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(kSettleS));
            service[pace].tracking = side.measure(seconds);
            if (!side.setMode(kNormal)) {
                std::cerr << "the service refused NORMAL\n" << side.output();
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(kSettleS));
            service[pace].normal = side.measure(seconds);
            std::printf("packets from the service (receiver:set/id):%s\n", side.commands().c_str());
        }
        {
            Side side(self, vordad, deploy, true, true, pace);
            std::this_thread::sleep_for(std::chrono::duration<double>(kSettleS));
            base[pace].tracking = side.measure(seconds);
            // The floor has no work modes, so its one window serves as both its TRACKING and its
            // NORMAL figures.
            base[pace].normal = base[pace].tracking;
        }
    }
    Window idle, idleFloor;
    {
        Side side(self, vordad, deploy, false, false, framering::PaceMode::RealTime);
        // Without video the service is given twice the settle time before its idle window.
        std::this_thread::sleep_for(std::chrono::duration<double>(kSettleS * 2));
        idle = side.measure(seconds);
    }
    {
        Side side(self, vordad, deploy, true, false, framering::PaceMode::RealTime);
        std::this_thread::sleep_for(std::chrono::duration<double>(kSettleS));
        idleFloor = side.measure(seconds);
    }

    for (const auto pace : paces) {
        const PaceFigures& s = service[pace];
        const PaceFigures& f = base[pace];
        std::printf("\n%s, 30 fps: %.0f / %.0f frames measured (TRACKING / NORMAL), floor %.0f\n",
                    pace == framering::PaceMode::LockStep ? "lock-step" : "real time", s.tracking.frames,
                    s.normal.frames, f.tracking.frames);
        // The floor sends no gimbal command, so the floor column of the speed-command rows uses
        // its result latencies.
        print({{"worker CPU per frame, TRACKING (ms)", perFrameMs(s.tracking), perFrameMs(f.tracking), 3},
               {"worker CPU per frame, NORMAL (ms)", perFrameMs(s.normal), perFrameMs(f.normal), 3},
               {"context switches per frame, TRACKING", switchesPerFrame(s.tracking),
                switchesPerFrame(f.tracking), 1},
               {"context switches per frame, NORMAL", switchesPerFrame(s.normal), switchesPerFrame(f.normal),
                1},
               {"publish to gimbal speed command p50 (ms)", ms(s.tracking.toSpeedUs, 0.5),
                ms(f.tracking.toResultUs, 0.5), 3},
               {"publish to gimbal speed command p99 (ms)", ms(s.tracking.toSpeedUs, 0.99),
                ms(f.tracking.toResultUs, 0.99), 3},
               {"publish to result 4/6 p50 (ms)", ms(s.tracking.toResultUs, 0.5),
                ms(f.tracking.toResultUs, 0.5), 3},
               {"publish to result 4/6 p99 (ms)", ms(s.tracking.toResultUs, 0.99),
                ms(f.tracking.toResultUs, 0.99), 3}});
        std::printf("(%zu speed commands, %zu results timed in TRACKING)\n", s.tracking.toSpeedUs.size(),
                    s.tracking.toResultUs.size());
        printByThread("TRACKING wake-ups per frame by thread:", s.tracking.usage, s.tracking.frames);
    }
    std::printf("\nidle beside the simulator without video, %.0f s\n", idle.seconds);
    // Nanoseconds over 1e7 give a percentage of a second: 0.05 s of CPU (5e7 ns) over 10 s gives
    // 0.5 % of a core.
    print({{"worker wake-ups per second", idle.usage.voluntary / idle.seconds,
            idleFloor.usage.voluntary / idleFloor.seconds, 1},
           {"worker CPU (% of a core)", idle.usage.cpuNs / 1e7 / idle.seconds,
            idleFloor.usage.cpuNs / 1e7 / idleFloor.seconds, 3}});
    printByThread("idle wake-ups per second by thread:", idle.usage, idle.seconds);
    return 0;
}
