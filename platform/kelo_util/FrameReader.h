#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelo_core/BoundBox.h"
#include "kelo_core/Clock.h"

class ImageBase;
class ResourceImage;
class ResourceDepend;
class FrameDetailDict;
namespace framering {
class RingFile;
}

// The reader of the camera's frames: it maps the camera's frame ring
// ("frames.ring" in the IPC directory, format in FrameRing.h), hands each
// frame's large and small image, read in place in the ring, with their
// annotations to the frame's resources (the frame's slot stays held, and the
// camera leaves it alone, while an image of it lives), numbers the frames it delivers 0, 1, 2, ... and
// records each frame's view box and ring sequence in the frame detail dictionary. It also keeps the view mode
// (the orientation frames are read in).
//
// read() runs on one thread at a time, the frame-reader pipeline's, which
// holds mutex() for its pass; the accessors and shutdown() may be called
// from any thread.
class FrameReader {
public:
    using Ptr = std::shared_ptr<FrameReader>;

    // What read() returns for a frame; the caller keeps it for its pass.
    struct Frame {
        int64_t fid = -1;
        uint64_t sequence = 0;  // in the ring
        int64_t timeUs = 0;
        BoundBox<float> viewBox;
        float pan = 0, pitch = 0, zoom = 1;
    };
    using Holder = std::shared_ptr<const Frame>;

    // An empty path is "<ipc_dir()>/frames.ring"; no dictionary is the
    // process's.
    explicit FrameReader(std::string ringPath = "", std::shared_ptr<FrameDetailDict> details = nullptr);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    bool is_landscape() const { return landscape_.load(); }
    // Writes the flag only when it changes.
    void set_view_mode(bool landscape) {
        if (landscape_.load() != landscape) landscape_.store(landscape);
    }

    // The lock of one frame-reader pass.
    std::mutex& mutex() { return passMutex_; }

    // Waits for the ring (one WARNING while it is missing, one ERROR for each
    // ring file refused) and for the next frame, then hands the small image
    // and, when `large` is given, the large one in place to the resources,
    // with their annotations (a small image with padded rows, or beyond the
    // ring's handle window, is copied packed). Slots with bad data, or a
    // small image the networks cannot take, are skipped with an ERROR; torn
    // ones dropped with a WARNING (all rate-limited). A ring whose published
    // sequence is beyond kMaxSequence, or whose file is cut short under it,
    // is refused and the reader waits for a new one. In lock-step the frame
    // before is acknowledged first, once the attached pipelines are idle.
    // Empty after shutdown().
    Holder read(const std::shared_ptr<ResourceImage>& large, const std::shared_ptr<ResourceImage>& small);

    // The id of the last frame read, -1 before the first.
    int64_t frameId() const { return frameId_.load(); }
    // The time stamp of the last frame read, microseconds of camera time.
    int64_t timestamp() const { return timeUs_.load(); }
    // The reader takes one camera frame in gap() (every frame).
    int gap() const { return 1; }
    // Measured reads per second over the last kRateWindow reads, and the
    // last interval between two reads in microseconds (time source).
    float read_fps() const { return readFps_.load(); }
    int read_gap_us() const { return readGapUs_.load(); }
    // Frames come from the camera's ring.
    bool from_camera() const { return fromCamera_.load(); }

    // A network named `who` binds the small image in place and needs it
    // `width` x `height` when it has that orientation (portrait when taller
    // than wide). Said at start-up, before the first read, by the layers that
    // bind it; a slot whose small image has a size no need of its orientation
    // allows is refused.
    void require_small_image(const std::string& who, uint32_t width, uint32_t height);

    // The pipelines' handshake: in lock-step a frame is acknowledged only
    // when it is idle. Without one a frame is acknowledged when the next is
    // asked for.
    void attach(std::shared_ptr<ResourceDepend> depend);
    // Ends waiting reads; read() returns empty from now on. Idempotent.
    void shutdown();

    // Slots refused for bad data, and slots dropped as torn, so far.
    uint64_t refused() const { return refused_.load(); }
    uint64_t torn() const { return torn_.load(); }

    static constexpr size_t kRateWindow = 30;

private:
    struct SmallImageNeed {
        std::string who;
        uint32_t width, height;
    };

    bool ensureRing();
    // `opened`: the inode of the file that was refused, 0 when none was opened.
    void reportUnusable(const std::string& why, uint64_t opened);
    void refuseRing(const std::string& why);
    // Empty when a small image of this size feeds every network that binds
    // it; otherwise why not.
    std::string smallImageRefusal(uint32_t width, uint32_t height) const;
    // In lock-step, leaves the acknowledgement to the pipelines' idle.
    bool acknowledge();
    // Drops an acknowledgement left to the idle that has not been made: the
    // ring it writes is about to go.
    void dropDeferredAck();
    std::shared_ptr<ImageBase> takeImage(int width, int height,
                                         std::vector<std::shared_ptr<ImageBase>>& pool);
    void measureRate();

    std::mutex passMutex_;
    std::atomic<bool> landscape_{true};
    std::string ringPath_;
    std::shared_ptr<FrameDetailDict> details_;

    std::atomic<int64_t> frameId_{-1};
    std::atomic<int64_t> timeUs_{0};
    std::atomic<float> readFps_{0};
    std::atomic<int> readGapUs_{0};
    std::atomic<bool> fromCamera_{true};
    std::atomic<bool> shutdown_{false};
    // The ring's published field while read() waits on it, for shutdown().
    std::atomic<const uint8_t*> ringWaitField_{nullptr};
    std::atomic<uint64_t> refused_{0}, torn_{0};

    std::mutex dependMutex_;
    std::shared_ptr<ResourceDepend> depend_;

    mutable std::mutex needsMutex_;
    std::vector<SmallImageNeed> needs_;

    // Only the reading thread touches these.
    // Shared with the frames' images that lie in it.
    std::shared_ptr<framering::RingFile> ring_;
    bool missingWarned_ = false;
    uint64_t refusedInode_ = 0;  // the ring file last refused, logged once
    uint64_t lastSequence_ = 0;
    bool ackPending_ = false;
    // The handshake holding this reader's acknowledgement until idle.
    std::shared_ptr<ResourceDepend> ackDeferredOn_;
    std::deque<timesource::TimePoint> readTimes_;
    std::vector<std::shared_ptr<ImageBase>> smallPool_;
    timesource::Sleeper sleeper_;
};

FrameReader::Ptr singleton_FrameReader();
