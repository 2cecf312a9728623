// devsim: plays the rest of the device (the router end of the packet link)
// against a running vordad.
//
//   devsim [--dir=<ipc dir>] [--no-ack] [--quiet] [--duration=<s>] [--camera|--no-camera]
//          [--gimbal|--no-gimbal] [--send=<type>,<sender>,<receiver>,<set>,<id>[,<payloadhex>]]...
//          [--video [--scene=<file.json>] [--lock-step] [--fast] [--trace=<file>]]
//
// Every received packet's log line goes to stdout, one flushed line each.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "kelo_core/IpcPath.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/SimPacket.h"
#include "sim/VideoModule.h"

namespace {

struct Options {
    std::string dir;
    bool ack = true;
    bool quiet = false;
    bool camera = true;
    bool gimbal = true;
    double durationS = 0;
    std::vector<std::string> sends;
    bool video = false;
    std::string scene;
    bool lockStep = false;
    bool fast = false;
    std::string trace;
};

void usage() {
    std::cerr << "usage: devsim [--dir=<ipc dir>] [--no-ack] [--quiet] [--duration=<s>]\n"
                 "              [--camera|--no-camera] [--gimbal|--no-gimbal]\n"
                 "              [--send=<type>,<sender>,<receiver>,<set>,<id>[,<payloadhex>]]...\n"
                 "  type: number or SYNC_CON, NON, ACK, ASYNC_CON, ASYNC_PROCESS, ASYNC_FINISHED\n"
                 "  sender/receiver: device number or name (AI, CAMERA, GIMBAL, ...)\n"
                 "  set: command set number or name; id: decimal or 0x hex\n"
                 "  --duration=0 (default) runs until SIGINT/SIGTERM\n"
                 "  --camera (default) plays the camera process: answers its status, zoom and view\n"
                 "  queries and acknowledges its commands; --no-camera leaves them to --no-ack/auto-ack\n"
                 "  --gimbal (default) plays the gimbal: a pan/tilt model that follows its speed and\n"
                 "  angle commands, answers its status and version queries and pushes its status\n"
                 "  every 50 ms; --no-gimbal leaves its commands to --no-ack/auto-ack\n"
                 "  --video renders the camera's frames into <dir>/frames.ring: the scene of\n"
                 "  --scene=<file.json> (default: a person walking) from the gimbal's pose, 30 fps in\n"
                 "  real time, or with --lock-step each frame after the service acknowledged the last\n"
                 "  (--fast: as fast as it does); --trace=<file> writes one line per frame\n";
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// --send is repeatable, which flag libraries handle poorly; parse by hand.
std::optional<Options> parseArgs(int argc, char** argv) {
    Options opts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (startsWith(arg, "--dir=")) {
            opts.dir = arg.substr(6);
        } else if (arg == "--no-ack") {
            opts.ack = false;
        } else if (arg == "--quiet") {
            opts.quiet = true;
        } else if (arg == "--camera") {
            opts.camera = true;
        } else if (arg == "--no-camera") {
            opts.camera = false;
        } else if (arg == "--gimbal") {
            opts.gimbal = true;
        } else if (arg == "--no-gimbal") {
            opts.gimbal = false;
        } else if (arg == "--video") {
            opts.video = true;
        } else if (startsWith(arg, "--scene=")) {
            opts.scene = arg.substr(8);
        } else if (arg == "--lock-step") {
            opts.lockStep = true;
        } else if (arg == "--fast") {
            opts.fast = true;
        } else if (startsWith(arg, "--trace=")) {
            opts.trace = arg.substr(8);
        } else if (startsWith(arg, "--send=")) {
            opts.sends.push_back(arg.substr(7));
        } else if (startsWith(arg, "--duration=")) {
            char* end = nullptr;
            opts.durationS = std::strtod(arg.c_str() + 11, &end);
            if (*end != '\0' || opts.durationS < 0) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    const bool videoOptions = !opts.scene.empty() || opts.lockStep || opts.fast || !opts.trace.empty();
    if (videoOptions && !opts.video) return std::nullopt;
    return opts;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
    return parts;
}

std::optional<std::string> fromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') return std::nullopt;
        bytes.push_back(static_cast<char>(v));
    }
    return bytes;
}

// "<type>,<sender>,<receiver>,<set>,<id>[,<payloadhex>]"
std::optional<devsim::SimPacket> parseSend(const std::string& text) {
    const std::vector<std::string> f = split(text, ',');
    if (f.size() != 5 && f.size() != 6) return std::nullopt;
    const auto type = devsim::parsePacketType(f[0]);
    const auto sender = devsim::parseDevice(f[1]);
    const auto receiver = devsim::parseDevice(f[2]);
    const auto set = devsim::parseCommandSet(f[3]);
    char* end = nullptr;
    const long id = std::strtol(f[4].c_str(), &end, 0);
    if (!type || !sender || !receiver || !set || f[4].empty() || *end != '\0' || id < 0 || id > 1023) {
        return std::nullopt;
    }
    devsim::SimPacket packet;
    packet.pktType = *type;
    packet.sender = *sender;
    packet.receiver = *receiver;
    packet.cmdset = *set;
    packet.cmdid = static_cast<int>(id);
    if (f.size() == 6) {
        const auto payload = fromHex(f[5]);
        if (!payload) return std::nullopt;
        packet.payload = *payload;
        packet.pldType = devsim::kPayloadBinary;
    }
    return packet;
}

// Waits for SIGINT/SIGTERM, or for `seconds` when that is positive.
void waitForEnd(const sigset_t& signals, double seconds) {
    if (seconds <= 0) {
        int sig = 0;
        sigwait(&signals, &sig);
        return;
    }
    timespec left{};
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // sigtimedwait restarts with the time left when something else interrupts it.
    while (sigtimedwait(&signals, nullptr, &left) < 0 && errno == EINTR) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double remaining = seconds - (static_cast<double>(now.tv_sec - start.tv_sec) +
                                            static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9);
        if (remaining <= 0) return;
        left.tv_sec = static_cast<time_t>(remaining);
        left.tv_nsec = static_cast<long>((remaining - static_cast<double>(left.tv_sec)) * 1e9);
    }
}

}  // namespace

int main(int argc, char** argv) {
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);

    const std::optional<Options> opts = parseArgs(argc, argv);
    if (!opts) {
        usage();
        return 2;
    }
    std::vector<devsim::SimPacket> toSend;
    for (const std::string& text : opts->sends) {
        auto packet = parseSend(text);
        if (!packet) {
            std::cerr << "devsim: bad --send=" << text << "\n";
            usage();
            return 2;
        }
        toSend.push_back(*packet);
    }

    // Block the stop signals before any thread starts, so that only
    // waitForEnd() receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    devsim::Scene scene = devsim::walking_person_scene();
    if (!opts->scene.empty()) {
        std::ifstream in(opts->scene);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string why;
        const auto parsed = in ? devsim::parse_scene(text, why) : std::nullopt;
        if (!parsed) {
            std::cerr << "devsim: --scene=" << opts->scene << ": " << (in ? why : "cannot read it") << "\n";
            return 2;
        }
        scene = *parsed;
    }

    const std::string dir = opts->dir.empty() ? ipc_dir() : opts->dir;
    devsim::PacketLink link(dir + "/9999.sock", dir + "/8888.sock");
    link.setAutoAck(opts->ack);
    link.setVerbose(!opts->quiet);
    const auto camera = opts->camera ? std::make_shared<devsim::CameraModule>() : nullptr;
    const auto gimbal = opts->gimbal ? std::make_shared<devsim::GimbalModule>() : nullptr;
    if (camera) link.addModule(camera);
    if (gimbal) link.addModule(gimbal);
    std::unique_ptr<devsim::VideoModule> video;
    if (opts->video) {
        devsim::VideoModule::Options vo;
        vo.ringPath = dir + "/" + framering::kFileName;
        vo.pace = opts->lockStep ? framering::PaceMode::LockStep : framering::PaceMode::RealTime;
        vo.fast = opts->fast;
        vo.tracePath = opts->trace;
        video = std::make_unique<devsim::VideoModule>(scene, vo, link, gimbal, camera);
    }
    try {
        link.start();
        if (video) video->start();
    } catch (const std::exception& e) {
        std::cerr << "devsim: " << e.what() << "\n";
        return 1;
    }
    LOG(INFO) << "devsim: listening on " << link.bindPath() << ", peer " << link.peerPath();

    for (devsim::SimPacket& packet : toSend) {
        packet.seq = link.nextSeq();
        if (link.send(packet)) LOG(INFO) << devsim::logLine(packet, "sent");
    }

    waitForEnd(signals, opts->durationS);
    if (video) video->stop();
    link.stop();
    return 0;
}
