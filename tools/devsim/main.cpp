// devsim: plays the rest of the device (the router end of the packet link)
// against a running vordad, or, as `devsim send`, talks to a running devsim.
// `devsim --help` lists the options.

#include <getopt.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "VordaVersion.h"
#include "kelo_core/IpcPath.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketClient.h"
#include "sim/PacketLink.h"
#include "sim/Requester.h"
#include "sim/RotatingFile.h"
#include "sim/SimPacket.h"
#include "sim/Snapshot.h"
#include "sim/VideoModule.h"

namespace {

// Exit status for a refused command line, packet, scene or log file, and for a socket already in
// use. parseArgs starts from it, so each of its error returns ends with it.
constexpr int kUsageExit = 2;
constexpr const char* kSnapshotName = "snapshot.jpg";
// 1 << 20 = 1048576 bytes: the MiB that --log-max-mb counts in, so 1.5 means 1572864 bytes.
constexpr double kBytesPerMb = 1 << 20;
constexpr double kMaxLogMb = 1 << 30;  // a petabyte: far beyond any disk
// A standalone simulator reads back only what its own --request waits for:
// the packets of a few seconds are plenty, and it keeps no more for days,
// nor any of the devices' commands, which only tests read.
constexpr size_t kKeptPackets = 1024;

// Everything the command line sets. A field keeps the default written here when its option is not
// given.
struct Options {
    std::string dir;
    bool ack = true;
    bool quiet = false;
    bool camera = true;
    bool gimbal = true;
    // 0 means run until SIGINT or SIGTERM. Any other value is the number of seconds waitForEnd
    // lasts.
    double durationS = 0;
    std::vector<std::string> sends;
    std::vector<std::string> requests;  // --request: answers printed decoded
    bool clientCommand = false;         // `devsim send ...`
    // Seconds that send and --request wait for each answer. parseArgs keeps it above 0.
    double timeoutS = 3;
    bool video = false;
    std::string scene;
    bool lockStep = false;
    bool fast = false;
    std::string trace;
    std::string log;
    // RotatingFile's own default cap expressed in MiB. main multiplies it back into bytes and
    // applies it to both the log and the trace.
    double logMaxMb = devsim::RotatingFile::kDefaultCapBytes / kBytesPerMb;  // --log and --trace each
    bool status = false;
    std::string statusFile;  // empty with `status`: stdout
    // 0 means no periodic snapshot. With snapshotDir alone, only the last frame is saved, at exit.
    double snapshotEveryS = 0;
    std::string snapshotDir;
};

// Printed on stdout by --help. Nothing checks it against kLongOptions or main, so it has to be
// kept in step with them by hand.
const char* const kUsage =
    R"(usage: devsim [options]                  play the camera and the gimbal against vordad
       devsim send <packet>... [--dir=<ipc dir>] [--timeout=<s>]
                                        send to a running devsim and print the answers
       devsim --request=<packet>... [--dir=<ipc dir>] [--timeout=<s>]
                                        ask the service and print its decoded answers

  <packet> is <type>,<sender>,<receiver>,<set>,<id>[,<payload hex>]
    type: number or SYNC_CON, NON, ACK, ASYNC_CON, ASYNC_PROCESS, ASYNC_FINISHED
    sender/receiver: device number or name (AI, CAMERA, GIMBAL, APP, ...)
    set: command set number or name; id: decimal or 0x hex
    e.g. SYNC_CON,APP,AI,4,1 reads the service's version

  --dir=<ipc dir>       the socket directory (default $VORDA_IPC_DIR)
  --send=<packet>       send once started; with a devsim already running in
                        --dir, the same as `devsim send` (repeatable)
  --request=<packet>    send once the service has been heard from (with a
                        devsim already running in --dir: through it at once),
                        wait for the acknowledge and print it decoded, or
                        "no answer" (repeatable, in order)
  --timeout=<s>         how long `send` and --request wait for each answer
                        (default 3)
  --no-ack              send no automatic acknowledges
  --quiet               print no packet lines
  --log=<file>          packet lines go to <file> instead of stdout
  --log-max-mb=<MB>     the most --log's file and --trace's file each grow to
                        (default 64, at most 1073741824): a full one becomes
                        <file>.1, replacing the one before, and a new <file>
                        is begun; a link, FIFO or device is written uncapped
  --status[=<file>]     once a second a status line (frames per second
                        written, gimbal pan and pitch, zoom, view box) on
                        stdout, or rewritten into <file>
  --duration=<s>        stop after <s> seconds (default 0: at SIGINT/SIGTERM)
  --camera|--no-camera  play the camera process (default): answer its status,
                        zoom and view queries and acknowledge its commands
  --gimbal|--no-gimbal  play the gimbal (default): a pan/tilt model that follows
                        its speed and angle commands and pushes its status
  --video               render the camera's frames into <dir>/frames.ring:
    --scene=<file.json>   the scene (default: a person walking to and fro for
                          as long as devsim runs), seen from the gimbal's
                          pose, 30 fps in real time
    --lock-step           each frame after the service acknowledged the last
    --fast                in lock-step, as fast as the service goes
    --trace=<file>        one line per frame
    --snapshot-every=<s>  rewrite <snapshot dir>/snapshot.jpg every <s> seconds
                          of camera time: the large picture with the scene's
                          boxes (green) and the view box (yellow); also the
                          last frame at exit
    --snapshot-dir=<dir>  where (default: the parent of --dir); alone, only
                          the last frame at exit
  --help, --version
)";

// getopt_long returns these codes for the long options. Starting at 1000 keeps them clear of every
// character code, including the '?' it returns on an error.
enum LongOnly {
    kOptNoAck = 1000,
    kOptCamera,
    kOptNoCamera,
    kOptGimbal,
    kOptNoGimbal,
    kOptVideo,
    kOptScene,
    kOptLockStep,
    kOptFast,
    kOptTrace,
    kOptSend,
    kOptRequest,
    kOptDuration,
    kOptTimeout,
    kOptLog,
    kOptLogMaxMb,
    kOptStatus,
    kOptSnapshotEvery,
    kOptSnapshotDir,
    kOptDir,
    kOptQuiet,
    kOptHelp,
    kOptVersion,
};

// getopt_long needs this list to end with an all-zero entry.
const option kLongOptions[] = {
    {"dir", required_argument, nullptr, kOptDir},
    {"no-ack", no_argument, nullptr, kOptNoAck},
    {"quiet", no_argument, nullptr, kOptQuiet},
    {"camera", no_argument, nullptr, kOptCamera},
    {"no-camera", no_argument, nullptr, kOptNoCamera},
    {"gimbal", no_argument, nullptr, kOptGimbal},
    {"no-gimbal", no_argument, nullptr, kOptNoGimbal},
    {"video", no_argument, nullptr, kOptVideo},
    {"scene", required_argument, nullptr, kOptScene},
    {"lock-step", no_argument, nullptr, kOptLockStep},
    {"fast", no_argument, nullptr, kOptFast},
    {"trace", required_argument, nullptr, kOptTrace},
    {"send", required_argument, nullptr, kOptSend},
    {"request", required_argument, nullptr, kOptRequest},
    {"duration", required_argument, nullptr, kOptDuration},
    {"timeout", required_argument, nullptr, kOptTimeout},
    {"log", required_argument, nullptr, kOptLog},
    {"log-max-mb", required_argument, nullptr, kOptLogMaxMb},
    {"status", optional_argument, nullptr, kOptStatus},
    {"snapshot-every", required_argument, nullptr, kOptSnapshotEvery},
    {"snapshot-dir", required_argument, nullptr, kOptSnapshotDir},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

// The whole of `text` as a finite number, or nullopt.
std::optional<double> finiteNumber(const char* text) {
    char* end = nullptr;
    // errno is cleared first, so an ERANGE from strtod (for example on 1e999) is seen as a failure
    // rather than a leftover from an earlier call.
    errno = 0;
    const double v = std::strtod(text, &end);
    // end == text means no digits were read, and a nonzero *end means trailing text such as "3s".
    // isfinite refuses inf and nan, which strtod accepts.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

// A number of seconds, >= 0 (> 0 when `positive`), naming the option when not.
bool parseSeconds(const char* option, const char* text, bool positive, double& out) {
    const std::optional<double> v = finiteNumber(text);
    // 0 is allowed for --duration (run until a signal) but not for --timeout or --snapshot-every,
    // which pass positive.
    if (!v || *v < 0 || (positive && *v == 0)) {
        std::cerr << "devsim: --" << option << "=" << text << ": not a " << (positive ? "positive " : "")
                  << "number of seconds\n";
        return false;
    }
    out = *v;
    return true;
}

// A positive number of MiB within the bounds, naming the option and the
// bound it misses when not.
bool parseMegabytes(const char* option, const char* text, double& out) {
    const std::optional<double> v = finiteNumber(text);
    std::string why;
    // Below one byte is no cap at all; beyond any disk is no cap either.
    if (!v || *v <= 0) {
        why = "not a positive number of megabytes";
    } else if (*v * kBytesPerMb < 1) {
        why = "less than one byte";
    } else if (*v > kMaxLogMb) {
        // The bound is printed as the integer 1073741824.
        why = "more than the most, " + std::to_string(static_cast<uint64_t>(kMaxLogMb)) +
              " megabytes (a petabyte)";
    }
    if (!why.empty()) {
        std::cerr << "devsim: --" << option << "=" << text << ": " << why << "\n";
        return false;
    }
    out = *v;
    return true;
}

// Nullopt after the reason was printed; `exitCode` then says how to end
// (0 after --help or --version).
std::optional<Options> parseArgs(int argc, char** argv, int& exitCode) {
    Options opts;
    // Every error return below that does not set exitCode ends with the usage status.
    exitCode = kUsageExit;
    // getopt keeps its position in globals. Resetting optind to 1 makes the scan start again from
    // argv[1].
    optind = 1;
    opterr = 1;  // getopt names an unknown option or a missing value itself
    for (;;) {
        // The empty short-option string makes every option long-only. An unknown option or a
        // missing value returns '?', which lands in default.
        const int c = getopt_long(argc, argv, "", kLongOptions, nullptr);
        if (c == -1) break;
        switch (c) {
            case kOptDir:
                opts.dir = optarg;
                break;
            case kOptNoAck:
                opts.ack = false;
                break;
            case kOptQuiet:
                opts.quiet = true;
                break;
            // --camera and --no-camera may both appear; the last one given wins. The same holds
            // for the gimbal pair.
            case kOptCamera:
                opts.camera = true;
                break;
            case kOptNoCamera:
                opts.camera = false;
                break;
            case kOptGimbal:
                opts.gimbal = true;
                break;
            case kOptNoGimbal:
                opts.gimbal = false;
                break;
            case kOptVideo:
                opts.video = true;
                break;
            case kOptScene:
                opts.scene = optarg;
                break;
            case kOptLockStep:
                opts.lockStep = true;
                break;
            case kOptFast:
                opts.fast = true;
                break;
            case kOptTrace:
                opts.trace = optarg;
                break;
            case kOptSend:
                opts.sends.push_back(optarg);
                break;
            case kOptRequest:
                opts.requests.push_back(optarg);
                break;
            case kOptLog:
                opts.log = optarg;
                break;
            case kOptLogMaxMb:
                if (!parseMegabytes("log-max-mb", optarg, opts.logMaxMb)) return std::nullopt;
                break;
            case kOptStatus:
                opts.status = true;
                opts.statusFile = optarg ? optarg : "";
                break;
            case kOptSnapshotDir:
                opts.snapshotDir = optarg;
                break;
            case kOptDuration:
                if (!parseSeconds("duration", optarg, false, opts.durationS)) return std::nullopt;
                break;
            case kOptTimeout:
                if (!parseSeconds("timeout", optarg, true, opts.timeoutS)) return std::nullopt;
                break;
            case kOptSnapshotEvery:
                if (!parseSeconds("snapshot-every", optarg, true, opts.snapshotEveryS)) return std::nullopt;
                break;
            // --help and --version end parsing at once with status 0, whatever else follows them.
            case kOptHelp:
                std::cout << kUsage;
                exitCode = 0;
                return std::nullopt;
            case kOptVersion:
                std::cout << "devsim " << vorda_version::kText << "\n";
                exitCode = 0;
                return std::nullopt;
            default:  // getopt_long printed what was wrong
                std::cerr << "Try 'devsim --help'.\n";
                return std::nullopt;
        }
    }
    // By default GNU getopt_long moves operands behind the options. So "send" and its packets are
    // found at optind even when options come after them.
    int first = optind;
    if (first < argc && std::string(argv[first]) == "send") {
        opts.clientCommand = true;
        ++first;
        if (first == argc) {
            std::cerr << "devsim: send: no packet given\nTry 'devsim --help'.\n";
            return std::nullopt;
        }
        // The operands after "send" are packets. They are appended after any given with --send.
        for (int i = first; i < argc; ++i) opts.sends.emplace_back(argv[i]);
    } else if (first < argc) {
        std::cerr << "devsim: unexpected argument '" << argv[first] << "'\nTry 'devsim --help'.\n";
        return std::nullopt;
    }
    // Video-only options are refused without --video, except under "devsim send", whose path
    // returns before any video is set up.
    const bool videoOptions = !opts.scene.empty() || opts.lockStep || opts.fast || !opts.trace.empty() ||
                              opts.snapshotEveryS > 0 || !opts.snapshotDir.empty();
    if (videoOptions && !opts.video && !opts.clientCommand) {
        std::cerr << "devsim: --scene, --lock-step, --fast, --trace and --snapshot-* need --video\n";
        return std::nullopt;
    }
    return opts;
}

// Returns every field between separators, including empty ones: "a,,b" gives three. getline does
// not produce a trailing empty field, so "a,b," gives two.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
    return parts;
}

// Two hex digits make one byte: "0a1f" gives the bytes 0x0a and 0x1f. An odd length or a non-hex
// digit gives nullopt.
std::optional<std::string> fromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        // A pair holding a non-hex character stops strtol before the pair's end.
        if (*end != '\0') return std::nullopt;
        bytes.push_back(static_cast<char>(v));
    }
    return bytes;
}

// "<type>,<sender>,<receiver>,<set>,<id>[,<payloadhex>]"
std::optional<devsim::SimPacket> parseSend(const std::string& text) {
    // The usage example SYNC_CON,APP,AI,4,1 has five fields. A sixth field, if present, is the
    // payload in hex.
    const std::vector<std::string> f = split(text, ',');
    if (f.size() != 5 && f.size() != 6) return std::nullopt;
    const auto type = devsim::parsePacketType(f[0]);
    const auto sender = devsim::parseDevice(f[1]);
    const auto receiver = devsim::parseDevice(f[2]);
    const auto set = devsim::parseCommandSet(f[3]);
    char* end = nullptr;
    // Base 0 reads decimal, 0x hex, and a leading 0 as octal. An empty field leaves end on its
    // terminator, which is why it is checked separately below.
    const long id = std::strtol(f[4].c_str(), &end, 0);
    // Every name or number must parse, and id must lie in the range 0 to 1023.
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
        // Only a packet with a payload field gets the binary payload type. Without one, pldType
        // keeps SimPacket's default.
        packet.pldType = devsim::kPayloadBinary;
    }
    return packet;
}

// Ends a client's wait at SIGINT/SIGTERM, so that it still removes its socket.
std::atomic<bool> gStop{false};
// C linkage because sigaction calls it. It only stores to the atomic flag that is handed to
// waitForAnswer.
extern "C" void onStopSignal(int) {
    gStop = true;
}

// `devsim send`: each packet from a socket of our own, through the running
// router, and its answer printed. 0 when every request was answered.
void catchStopSignals() {
    // The value-initialised struct leaves sa_flags at 0, so there is no SA_RESTART: system calls
    // interrupted by these signals return with EINTR instead of resuming.
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// A socket of our own beside a running devsim; null, the reason printed,
// when it cannot be made.
std::unique_ptr<devsim::PacketClient> openClient(const std::string& dir) {
    try {
        // PacketClient reports a socket it cannot make by throwing. The message is printed and
        // null returned, so the caller exits 1.
        return std::make_unique<devsim::PacketClient>(dir);
    } catch (const std::exception& e) {
        std::cerr << "devsim: " << e.what() << "\n";
        return nullptr;
    }
}

// A client's first SEQ: clear of the SEQs the router and the service count
// from 0 with.
uint16_t firstClientSeq() {
    // Bit 15 is always set, and the low 15 bits mix the pid with the time. So the first SEQ lies
    // in 0x8000 to 0xffff; pid 100 at time 1000 gives 14100 = 0x3714, then 0xb714.
    return static_cast<uint16_t>(0x8000 | ((::getpid() * 131 + std::time(nullptr)) & 0x7fff));
}

// Sends each packet in order, printing it. For a type that expects an acknowledge, it waits up to
// the timeout and prints the answer. The first failed send or missing answer returns 1.
int runClient(const std::string& dir, const std::vector<devsim::SimPacket>& packets, double timeoutS) {
    catchStopSignals();

    const std::unique_ptr<devsim::PacketClient> client = openClient(dir);
    if (!client) return 1;
    uint16_t seq = firstClientSeq();
    // Seconds rounded to whole milliseconds: 2.5 s gives 2500.
    const int timeoutMs = static_cast<int>(std::lround(timeoutS * 1000));
    // The packet is taken by value, so the SEQ set here never changes the caller's vector.
    for (devsim::SimPacket packet : packets) {
        packet.seq = seq++;
        std::string why;
        if (!client->send(packet, why)) {
            std::cerr << "devsim: " << why << "\n";
            return 1;
        }
        std::cout << devsim::packetLine(packet, "sent") << std::endl;
        if (!devsim::expectsAck(packet.pktType)) continue;
        // A wait cut short by SIGINT or SIGTERM also returns no answer; the message then adds
        // "(interrupted)".
        const auto answer = client->waitForAnswer(packet, timeoutMs, &gStop);
        if (!answer) {
            std::cerr << "devsim: no answer to SEQ=" << packet.seq << " within " << timeoutS << " s"
                      << (gStop ? " (interrupted)" : "") << "\n";
            return 1;
        }
        std::cout << devsim::packetLine(*answer, "answer") << std::endl;
    }
    return 0;
}

// One line on stdout in one write, so that the link's packet lines, written
// from its thread, never cut into it.
void printLine(const std::string& line) {
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void printAnswer(const std::optional<devsim::Answer>& answer) {
    printLine(answer ? "answer: " + devsim::answerLine(*answer) : "no answer");
}

devsim::Request toRequest(const devsim::SimPacket& p) {
    devsim::Request r;
    r.pktType = p.pktType;
    r.sender = p.sender;
    r.receiver = p.receiver;
    r.cmdset = p.cmdset;
    r.cmdid = p.cmdid;
    r.payload = p.payload;
    return r;
}

// --request beside a running devsim: each request through it, from a socket
// of our own. 0 when every request was answered.
int runClientRequests(const std::string& dir, const std::vector<devsim::SimPacket>& packets,
                      double timeoutS) {
    catchStopSignals();
    const std::unique_ptr<devsim::PacketClient> client = openClient(dir);
    if (!client) return 1;
    uint16_t seq = firstClientSeq();
    const int timeoutMs = static_cast<int>(std::lround(timeoutS * 1000));
    // Unlike runClient, a missing answer does not stop the loop. Every request is tried and
    // printed, and the result is 1 if any went unanswered.
    int exitCode = 0;
    for (devsim::SimPacket packet : packets) {
        packet.seq = seq++;
        std::string why;
        if (!client->send(packet, why)) {
            std::cerr << "devsim: " << why << "\n";
            return 1;
        }
        std::optional<devsim::Answer> answer;
        // A packet type that expects no acknowledge is never waited for. It therefore prints "no
        // answer" and sets the result to 1.
        if (devsim::expectsAck(packet.pktType)) {
            if (const auto ack = client->waitForAnswer(packet, timeoutMs, &gStop))
                answer = devsim::decodeAnswer(*ack);
        }
        printAnswer(answer);
        if (!answer) exitCode = 1;
    }
    return exitCode;
}

// --request on our own link, once the service has been heard from: how many
// requests got no answer.
int runLinkRequests(devsim::PacketLink& link, const std::vector<devsim::SimPacket>& packets,
                    double timeoutS) {
    // With nothing to ask, the function returns without waiting for the service at all.
    if (packets.empty()) return 0;
    const int timeoutMs = static_cast<int>(std::lround(timeoutS * 1000));
    // The service may still be starting: its first packet (the camera's
    // status query) comes once its devices and their handlers are made.
    link.waitFor([](const devsim::SimPacket& p) { return p.sender == devsim::kDevAi; }, timeoutMs);
    // Requests go one at a time, each waiting up to timeoutMs, so n unanswered requests can take n
    // times the timeout.
    devsim::Requester requester(link);
    int unanswered = 0;
    for (const devsim::SimPacket& packet : packets) {
        const auto answer = requester.request(toRequest(packet), timeoutMs);
        printAnswer(answer);
        if (!answer) ++unanswered;
    }
    return unanswered;
}

// One status line: what the simulated camera does right now.
std::string statusLine(double fps, const devsim::GimbalModule* gimbal, const devsim::CameraModule* camera) {
    char buf[256];
    // Without a gimbal, pan and pitch print as 0. Without a camera, zoom prints as 1 and the view
    // box as the whole frame, 0 0 1 1.
    double pan = 0, pitch = 0;
    if (gimbal) {
        const auto a = gimbal->angles();
        pan = a.yaw;
        pitch = a.pitch;
    }
    const float zoom = camera ? camera->zoomRatio() : 1.0f;
    const BoundBox<float> view = camera ? camera->viewBox() : BoundBox<float>(0, 0, 1, 1);
    std::snprintf(buf, sizeof buf,
                  "devsim: fps=%.1f pan=%.2f pitch=%.2f zoom=%.2f view=[%.3f %.3f %.3f %.3f]", fps, pan,
                  pitch, zoom, view.x0, view.y0, view.x1, view.y1);
    return buf;
}

void writeStatus(const Options& opts, const std::string& line) {
    // An empty file name means stdout. endl flushes each line.
    if (opts.statusFile.empty()) {
        std::cout << line << std::endl;
        return;
    }
    std::string why;
    if (!devsim::write_file_atomically(opts.statusFile, line + "\n", why)) {
        // Only the first failure is logged, so a status file that stays unwritable does not warn
        // once a second.
        static bool warned = false;
        if (!warned) LOG(WARNING) << "devsim: " << why;
        warned = true;
    }
}

double secondsSince(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and is still added correctly. Start 1.9 s (1 s,
    // 900000000 ns) and now 3.2 s (3 s, 200000000 ns) give 2 - 0.7 = 1.3.
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Waits for SIGINT/SIGTERM, or for `seconds` when that is positive; calls
// `everySecond` once a second meanwhile when it is set.
void waitForEnd(const sigset_t& signals, double seconds, const std::function<void()>& everySecond) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // The first call to everySecond falls due one second after start.
    double nextTick = 1;
    for (;;) {
        const double elapsed = secondsSince(start);
        // With a positive limit, return once it has passed. With seconds at 0, only a signal ends
        // the wait.
        if (seconds > 0 && elapsed >= seconds) return;
        // With neither a limit nor a tick, the loop waits in one-hour slices and starts another
        // after each.
        double slice = 3600;
        if (seconds > 0) slice = seconds - elapsed;
        // Example with seconds 2.5 and a tick: at elapsed 0 the slice is min(2.5, 1) = 1; after
        // the tick, nextTick becomes 2. max with 0 keeps an overdue tick from asking for a
        // negative wait.
        if (everySecond) slice = std::min(slice, std::max(nextTick - elapsed, 0.0));
        timespec left{};
        // The slice is split into whole seconds and nanoseconds, so 0.25 s becomes 0 and
        // 250000000.
        left.tv_sec = static_cast<time_t>(slice);
        left.tv_nsec = static_cast<long>((slice - static_cast<double>(left.tv_sec)) * 1e9);
        // sigtimedwait returns the signal's number when SIGINT or SIGTERM arrives, and -1 on
        // timeout or interruption. So only a real stop signal ends the wait here.
        if (sigtimedwait(&signals, nullptr, &left) >= 0) return;
        // The tick runs only once its second has passed, so an early wake-up does not call it.
        // nextTick advances by exactly one, so ticks stay on whole seconds from start and a late
        // one is caught up on the next pass.
        if (everySecond && secondsSince(start) >= nextTick) {
            everySecond();
            nextTick += 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Set before InitGoogleLogging, so glog writes to stderr rather than to log files.
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);

    // parseArgs sets exitCode whenever it returns nullopt: 0 after --help or --version, otherwise
    // the usage status.
    int exitCode = 0;
    const std::optional<Options> opts = parseArgs(argc, argv, exitCode);
    if (!opts) return exitCode;
    std::vector<devsim::SimPacket> toSend;
    std::vector<devsim::SimPacket> toRequest;
    // Both lists are parsed before anything is sent. One bad packet in either ends the run with 2,
    // and nothing goes out.
    for (const auto& [texts, packets] :
         {std::pair{&opts->sends, &toSend}, std::pair{&opts->requests, &toRequest}}) {
        for (const std::string& text : *texts) {
            auto packet = parseSend(text);
            if (!packet) {
                std::cerr << "devsim: bad packet '" << text
                          << "': want <type>,<sender>,<receiver>,<set>,<id>[,<payload hex>]\nTry 'devsim "
                             "--help'.\n";
                return kUsageExit;
            }
            packets->push_back(*packet);
        }
    }

    // With no --dir, ipc_dir() supplies the socket directory.
    const std::string dir = opts->dir.empty() ? ipc_dir() : opts->dir;
    const std::string routerPath = dir + "/9999.sock";
    // A live socket at 9999.sock means another devsim is already the router here. That decides
    // between the client path and refusing below.
    const bool routerAlive = devsim::PacketLink::socketAlive(routerPath);
    // Under "devsim send", or with packets to deliver while a router is up, this process acts as a
    // client of that router. --send packets go first; if one fails, the requests are skipped.
    if (opts->clientCommand || (routerAlive && (!toSend.empty() || !toRequest.empty()))) {
        const int sent = toSend.empty() ? 0 : runClient(dir, toSend, opts->timeoutS);
        if (sent != 0 || toRequest.empty()) return sent;
        return runClientRequests(dir, toRequest, opts->timeoutS);
    }
    // A router is up and there is nothing to send, so a second simulator on the same directory is
    // refused with the usage status.
    if (routerAlive) {
        std::cerr << "devsim: a simulator is already running on " << routerPath
                  << "; talk to it with `devsim send --dir=" << dir << " <packet>`\n";
        return kUsageExit;
    }

    // Block the stop signals before any thread starts, so that only
    // waitForEnd() receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    devsim::Scene scene = devsim::walking_person_scene();
    // The default walker keeps walking for as long as the simulator runs: a
    // person who turns following on minutes after the start still sees it.
    scene.loopSeconds = devsim::kWalkingPersonSeconds;
    // --scene replaces the walker entirely, its loop length included. A file that fails to load
    // ends the run with 2 before any socket is made.
    if (!opts->scene.empty()) {
        std::string why;
        const auto loaded = devsim::load_scene_file(opts->scene, why);
        if (!loaded) {
            std::cerr << "devsim: --scene=" << opts->scene << ": " << why << "\n";
            return kUsageExit;
        }
        scene = *loaded;
    }

    // MiB converted to bytes and truncated: --log-max-mb=1.5 gives 1572864. The trace below gets
    // the same cap.
    const auto logMaxBytes = static_cast<uint64_t>(opts->logMaxMb * kBytesPerMb);
    std::unique_ptr<devsim::RotatingFile> log;
    if (!opts->log.empty()) {
        try {
            // RotatingFile reports an open failure with system_error, and the user sees that error
            // code's message.
            log = std::make_unique<devsim::RotatingFile>(opts->log, logMaxBytes);
        } catch (const std::system_error& e) {
            std::cerr << "devsim: --log=" << opts->log << ": " << e.code().message() << "\n";
            return kUsageExit;
        }
    }

    devsim::PacketLink link(routerPath, dir + "/8888.sock");
    // These settings are made before start(): the kept-packet limit, automatic acknowledges,
    // packet printing and where the lines go.
    link.setKeptLimit(kKeptPackets);
    link.setAutoAck(opts->ack);
    link.setVerbose(!opts->quiet);
    // The link gets a raw pointer to the log. log is declared before link, so it is destroyed
    // after it.
    if (log) link.setOutput(log.get());
    const auto camera = opts->camera ? std::make_shared<devsim::CameraModule>() : nullptr;
    const auto gimbal = opts->gimbal ? std::make_shared<devsim::GimbalModule>() : nullptr;
    // Only devices not switched off join the link, and they join before start().
    if (camera) {
        camera->setKeptCommands(0);
        link.addModule(camera);
    }
    if (gimbal) {
        gimbal->setKeptCommands(0);
        link.addModule(gimbal);
    }
    std::unique_ptr<devsim::VideoModule> video;
    if (opts->video) {
        devsim::VideoModule::Options vo;
        // The frame ring sits in the socket directory, beside 9999.sock and 8888.sock.
        vo.ringPath = dir + "/" + framering::kFileName;
        vo.pace = opts->lockStep ? framering::PaceMode::LockStep : framering::PaceMode::RealTime;
        vo.fast = opts->fast;
        vo.tracePath = opts->trace;
        vo.traceMaxBytes = logMaxBytes;
        // A snapshot path is set only with --snapshot-every or --snapshot-dir. The directory
        // defaults to the parent of dir; when dir has no parent, as with plain "ipc", it becomes
        // ./snapshot.jpg.
        if (opts->snapshotEveryS > 0 || !opts->snapshotDir.empty()) {
            const std::string snapshotDir = opts->snapshotDir.empty()
                                                ? std::filesystem::path(dir).parent_path().string()
                                                : opts->snapshotDir;
            vo.snapshotPath = (snapshotDir.empty() ? std::string(".") : snapshotDir) + "/" + kSnapshotName;
            vo.snapshotEverySeconds = opts->snapshotEveryS;
        }
        // gimbal and camera are null when switched off, and the video module receives them as they
        // are.
        video = std::make_unique<devsim::VideoModule>(scene, vo, link, gimbal, camera);
    }
    try {
        link.start();
        if (video) video->start();
    } catch (const std::system_error& e) {
        std::cerr << "devsim: " << e.what() << "\n";
        // A socket address already in use gives the usage status 2; any other start failure gives
        // 1.
        return e.code() == std::errc::address_in_use ? kUsageExit : 1;
    } catch (const std::exception& e) {
        std::cerr << "devsim: " << e.what() << "\n";
        return 1;
    }
    LOG(INFO) << "devsim: listening on " << link.bindPath() << ", peer " << link.peerPath();

    // --send packets go out once the link is up, each with the link's next SEQ. A failed send is
    // left unlogged.
    for (devsim::SimPacket& packet : toSend) {
        packet.seq = link.nextSeq();
        if (link.send(packet)) LOG(INFO) << devsim::packetLine(packet, "sent");
    }
    // Blocks until every --request is answered or timed out, before the status loop or the wait
    // begins.
    const int unanswered = runLinkRequests(link, toRequest, opts->timeoutS);

    std::function<void()> status;
    uint64_t lastPublished = 0;
    timespec lastStatus{};
    // lastStatus is taken here, so the first fps figure also covers the time any requests took.
    clock_gettime(CLOCK_MONOTONIC, &lastStatus);
    if (opts->status) {
        // Captures by reference locals that live until main returns. It runs only on the main
        // thread, from waitForEnd.
        status = [&] {
            const uint64_t published = video ? video->published() : 0;
            const double seconds = secondsSince(lastStatus);
            clock_gettime(CLOCK_MONOTONIC, &lastStatus);
            // Frames published since the last line, divided by the seconds since it: 45 frames
            // over 1.5 s reads fps=30.0. Without video, the count stays 0.
            const double fps = seconds > 0 ? static_cast<double>(published - lastPublished) / seconds : 0;
            writeStatus(*opts, statusLine(fps, gimbal.get(), camera.get()));
            lastPublished = published;
        };
    }
    waitForEnd(signals, opts->durationS, status);
    // The video module was built on the link, so it is stopped before the link is.
    if (video) video->stop();
    link.stop();
    // Any unanswered --request makes the exit status 1, even after a clean stop.
    return unanswered == 0 ? 0 : 1;
}
