// overlaysnap: a JPEG of what the simulated camera sees, with the scene's
// boxes and the view box from the frame ring and, in another colour, the
// boxes the service published on its debug overlay for that frame.
// `overlaysnap --help` lists the options.

#include <getopt.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "Proto/DataShared.pb.h"
#include "VordaVersion.h"
#include "kelo_core/IpcPath.h"
#include "kelo_util/FrameRing.h"
#include "sim/Snapshot.h"

namespace {

// Exit status for a bad option, a stray argument or an address the socket cannot connect to; help
// and version exit 0 and runtime failures exit 1.
constexpr int kUsageExit = 2;
// Frames whose overlay records are kept while their pictures may still be in the ring.
constexpr size_t kKeptFrames = 16;
// Receive timeout, so the main loop wakes at least this often to check the stop flag and the next
// deadline even when the service sends nothing.
constexpr int kReceiveSliceMs = 100;
// The service's outlines inside the ground truth's, which they often cover.
constexpr int kServiceInset = 5;

const char* const kUsage =
    R"(usage: overlaysnap [options]
  Writes the newest frame of the simulated camera (devsim --video) as a JPEG:
  the scene's boxes green, the view box yellow, and magenta, drawn a little
  inside, the boxes the service published on its debug overlay for that
  frame (detections and tracks, not the selected target).

  --dir=<ipc dir>     the socket directory (default $VORDA_IPC_DIR)
  --addr=<address>    the service's overlay (default ipc://<dir>/ai_display)
  --out=<file.jpg>    where (default: overlay.jpg in the parent of --dir)
  --every=<s>         rewrite it every <s> seconds until SIGINT/SIGTERM
                      (default: once, then exit)
  --timeout=<s>       how long to wait for the service's first record
                      (default 5); exit 1 without one
  --help, --version
)";

// Empty strings are filled with defaults by parseArgs; an everyS of 0 means write one snapshot and
// exit.
struct Options {
    std::string dir;
    std::string addr;
    std::string out;
    double everyS = 0;
    double timeoutS = 5;
};

// Accepts only a whole, finite, positive number: "2.5" gives 2.5, while "", "2s", "0", "-1" and
// "inf" are rejected with a message, and out keeps its old value.
bool parseSeconds(const char* option, const char* text, double& out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0) {
        std::cerr << "overlaysnap: --" << option << "=" << text << ": not a positive number of seconds\n";
        return false;
    }
    out = v;
    return true;
}

// Returns nothing when main should exit at once with exitCode: 0 after --help or --version,
// kUsageExit otherwise. The empty short-option string means only the long options are recognised.
std::optional<Options> parseArgs(int argc, char** argv, int& exitCode) {
    // The values start at 1000 so none can equal '?', which getopt_long returns for an unknown
    // option or a missing argument, and which falls to the default case.
    enum { kDir = 1000, kAddr, kOut, kEvery, kTimeout, kHelp, kVersion };
    const option longOptions[] = {
        {"dir", required_argument, nullptr, kDir},         {"addr", required_argument, nullptr, kAddr},
        {"out", required_argument, nullptr, kOut},         {"every", required_argument, nullptr, kEvery},
        {"timeout", required_argument, nullptr, kTimeout}, {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},       {nullptr, 0, nullptr, 0},
    };
    Options opts;
    exitCode = kUsageExit;
    for (;;) {
        const int c = getopt_long(argc, argv, "", longOptions, nullptr);
        if (c == -1) break;
        switch (c) {
            case kDir:
                opts.dir = optarg;
                break;
            case kAddr:
                opts.addr = optarg;
                break;
            case kOut:
                opts.out = optarg;
                break;
            case kEvery:
                if (!parseSeconds("every", optarg, opts.everyS)) return std::nullopt;
                break;
            case kTimeout:
                if (!parseSeconds("timeout", optarg, opts.timeoutS)) return std::nullopt;
                break;
            case kHelp:
                std::cout << kUsage;
                exitCode = 0;
                return std::nullopt;
            case kVersion:
                std::cout << "overlaysnap " << vorda_version::kText << "\n";
                exitCode = 0;
                return std::nullopt;
            default:
                std::cerr << "Try 'overlaysnap --help'.\n";
                return std::nullopt;
        }
    }
    if (optind < argc) {
        std::cerr << "overlaysnap: unexpected argument '" << argv[optind] << "'\nTry 'overlaysnap --help'.\n";
        return std::nullopt;
    }
    // Defaults are filled after the loop, so the default address and output follow --dir wherever
    // it appears on the command line.
    if (opts.dir.empty()) opts.dir = ipc_dir();
    if (opts.addr.empty()) opts.addr = "ipc://" + opts.dir + "/ai_display";
    if (opts.out.empty()) {
        // With --dir=/run/v/ipc the output is /run/v/overlay.jpg. A bare relative name such as
        // "ipc" has an empty parent, giving ./overlay.jpg.
        const std::string parent = std::filesystem::path(opts.dir).parent_path().string();
        opts.out = (parent.empty() ? std::string(".") : parent) + "/overlay.jpg";
    }
    return opts;
}

// Set only by the signal handler and read by the main loop on every pass; an atomic keeps the
// write visible without further locking.
std::atomic<bool> gStop{false};
extern "C" void onStopSignal(int) {
    gStop = true;
}

// The service's boxes of one frame, gathered from every pipeline's record.
using FrameBoxes = std::map<int64_t, std::vector<devsim::DrawnBox>>;

// Indexing the map creates the frame's entry even when no ROI is usable, so a frame with no boxes
// still counts as having records. ROIs with fewer than four values are skipped. The map is ordered
// by frame id, so erasing from the front drops the lowest ids: a late record for an old frame is
// added and then evicted at once when it is the smallest.
void addRecord(const datashared::DisplayInfo& info, FrameBoxes& frames) {
    auto& boxes = frames[info.frame_id()];
    for (const datashared::RoiInfo& roi : info.roi_vec()) {
        if (roi.roi_size() < 4) continue;
        boxes.push_back({BoundBox<float>(roi.roi(0), roi.roi(1), roi.roi(2), roi.roi(3)),
                         devsim::kServiceColour, kServiceInset});
    }
    while (frames.size() > kKeptFrames) frames.erase(frames.begin());
}

// A torn-free copy of the slot of `sequence`; false when the writer has
// moved on from it (or is writing it).
bool copySlot(const framering::RingFile& ring, uint64_t sequence, std::vector<uint8_t>& out) {
    // The sequence is checked before the copy and again after it, behind an acquire fence. If the
    // writer reuses the slot during the copy, the second check fails and the possibly torn bytes
    // are discarded.
    const uint8_t* slot = ring.slot(sequence);
    if (framering::load_acquire(slot + framering::kOffSequence) != sequence) return false;
    out.assign(slot, slot + ring.header().slotSize);
    std::atomic_thread_fence(std::memory_order_acquire);
    return framering::load_acquire(slot + framering::kOffSequence) == sequence;
}

// The newest frame that has both its picture in the ring and the service's
// records, else the newest picture with the newest records. False when the
// ring has no frame.
bool writeSnapshot(const Options& opts, const FrameBoxes& frames, std::string& why) {
    // The ring file is opened anew for each snapshot; an open failure leaves its reason in why.
    const auto ring = framering::RingFile::open(opts.dir + "/" + framering::kFileName, why);
    if (!ring) return false;
    std::vector<uint8_t> slot;
    // Walks from the highest frame id down. Ids of zero or below are skipped because a published
    // sequence of zero means no frame.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->first > 0 && copySlot(*ring, static_cast<uint64_t>(it->first), slot)) {
            return devsim::snapshot_slot(slot.data(), slot.size(), it->second, opts.out, why);
        }
    }
    // Fallback: the newest published picture is drawn with the newest frame's records, even though
    // those records belong to a different frame.
    const uint64_t published = framering::load_acquire(ring->data() + framering::kOffPublished);
    if (published == 0 || !copySlot(*ring, published, slot)) {
        why = "the camera has written no frame yet";
        return false;
    }
    // Used when no records have been gathered, so the picture is written with only the ring's own
    // boxes.
    const std::vector<devsim::DrawnBox> none;
    return devsim::snapshot_slot(slot.data(), slot.size(), frames.empty() ? none : frames.rbegin()->second,
                                 opts.out, why);
}

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 0;
    const auto opts = parseArgs(argc, argv, exitCode);
    if (!opts) return exitCode;

    // The handler only sets the flag. A blocked receive returns within kReceiveSliceMs regardless,
    // so the loop sees the flag promptly.
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    zmq::context_t ctx;
    zmq::socket_t sub(ctx, zmq::socket_type::sub);
    // An empty prefix subscribes to every message. Zero linger keeps closing the socket at exit
    // from blocking on queued data.
    sub.set(zmq::sockopt::subscribe, "");
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvtimeo, kReceiveSliceMs);
    // connect throws on a malformed address; an ipc endpoint that does not exist yet is not an
    // error, and the socket simply receives nothing.
    try {
        sub.connect(opts->addr);
    } catch (const zmq::error_t& e) {
        std::cerr << "overlaysnap: cannot connect to " << opts->addr << ": " << e.what() << "\n";
        return kUsageExit;
    }

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    // The first deadline is the wait for any record; after the first record arrives it is replaced
    // by a short gathering window.
    auto due =
        started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opts->timeoutS));
    FrameBoxes frames;
    bool heard = false;
    while (!gStop) {
        zmq::message_t m;
        // A receive timeout yields no message and falls through to the deadline check. Messages
        // that do not parse are ignored and do not count as heard.
        if (sub.recv(m)) {
            datashared::DisplayInfo info;
            if (info.ParseFromArray(m.data(), static_cast<int>(m.size()))) {
                addRecord(info, frames);
                if (!heard) {
                    // Records of one frame come from several pipelines: gather a moment.
                    heard = true;
                    due = Clock::now() + std::chrono::milliseconds(200);
                }
            }
        }
        // Keeps receiving until the current deadline passes, so records accumulate between
        // snapshots.
        if (Clock::now() < due) continue;
        if (!heard) {
            std::cerr << "overlaysnap: no overlay record from " << opts->addr << " within " << opts->timeoutS
                      << " s (is vordad running with its debug overlay on?)\n";
            return 1;
        }
        std::string why;
        // A failed snapshot ends a one-shot run with status 1; with --every it is reported and
        // retried at the next interval.
        if (!writeSnapshot(*opts, frames, why)) {
            std::cerr << "overlaysnap: " << why << "\n";
            if (opts->everyS <= 0) return 1;
        } else if (opts->everyS <= 0) {
            std::cout << "overlaysnap: wrote " << opts->out << "\n";
            return 0;
        }
        // The next snapshot is due everyS seconds after this one finished, not after the previous
        // deadline.
        due = Clock::now() +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opts->everyS));
    }
    // Reached only when SIGINT or SIGTERM stops the loop.
    return 0;
}
