#include "kelo_util/FrameResources.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "kelo_core/Image.h"
#include "kelo_core/IpcPath.h"
#include "kelo_core/LogLimit.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/FrameRing.h"

// ---- frame store ----------------------------------------------------------------

namespace {

ResourceBase::Ptr freshResource(uint64_t id) {
    switch (id) {
        case 1:
            return std::make_shared<FrameTime>();
        case 2:
            return std::make_shared<ResourceImage>(nullptr, "ImageLarge");
        case 4:
            return std::make_shared<ResourceImage>(nullptr, "ImageSmall");
        case 8:
            return std::make_shared<DetectorClassRois>();
        case 16:
            return std::make_shared<DetectorPartRois>();
        case 32:
            return std::make_shared<TrackerRois>();
        case 64:
            return std::make_shared<MarkedFaceRois>();
        default:
            return nullptr;
    }
}

bool holds(const FrameResourceMap& map, uint64_t set) {
    for (uint64_t bit = 1; bit != 0 && bit <= set; bit <<= 1) {
        if ((set & bit) && map.find(bit) == map.end()) return false;
    }
    return true;
}

}  // namespace

FrameResourceMap FrameResourceStore::prepare(int64_t fid, uint64_t set, int, int) {
    FrameResourceMap made;
    for (uint64_t bit = 1; bit != 0 && bit <= set; bit <<= 1) {
        if (!(set & bit)) continue;
        if (ResourceBase::Ptr r = freshResource(bit)) made[bit] = std::move(r);
    }
    std::lock_guard<std::mutex> lock(frameMutex_);
    Frame& frame = frames_[fid];
    for (const auto& [id, resource] : made) frame.pending[id] = resource;
    while (frames_.size() > kFrameWindow) frames_.erase(frames_.begin());
    return made;
}

void FrameResourceStore::commit(int64_t fid, uint64_t set) {
    std::lock_guard<std::mutex> lock(frameMutex_);
    const auto it = frames_.find(fid);
    if (it == frames_.end()) return;
    Frame& frame = it->second;
    for (auto p = frame.pending.begin(); p != frame.pending.end();) {
        if (set & p->first) {
            frame.committed[p->first] = p->second;
            p = frame.pending.erase(p);
        } else {
            ++p;
        }
    }
}

void FrameResourceStore::discard(int64_t fid, uint64_t set) {
    std::lock_guard<std::mutex> lock(frameMutex_);
    const auto it = frames_.find(fid);
    if (it == frames_.end()) return;
    for (auto* map : {&it->second.pending, &it->second.committed}) {
        for (auto p = map->begin(); p != map->end();) p = (set & p->first) ? map->erase(p) : std::next(p);
    }
    if (it->second.pending.empty() && it->second.committed.empty()) frames_.erase(it);
}

CombFidMapResBaseRW FrameResourceStore::fetch_byunion(uint64_t in, uint64_t out,
                                                      const FramePredicate& predicate, int) {
    CombFidMapResBaseRW entry;
    int64_t found = -1;
    {
        std::lock_guard<std::mutex> lock(frameMutex_);
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
            if (!holds(it->second.committed, in)) continue;
            if (predicate && !predicate(it->first)) continue;
            found = it->first;
            for (const auto& [id, resource] : it->second.committed) {
                if (in & id) entry.mapIn[id] = resource;
            }
            break;
        }
    }
    if (found < 0) return entry;
    entry.fid = found;
    entry.name = "frame " + std::to_string(found);
    if (out != 0) entry.mapOut = prepare(found, out, 1, 2);
    return entry;
}

FrameResourceStore::Ptr singleton_FrameResourceStore() {
    static const auto store = std::make_shared<FrameResourceStore>();
    return store;
}

// ---- ResourceDepend -------------------------------------------------------------

void ResourceDepend::monitor(uint64_t in) {
    if (in == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++monitored_;
}

bool ResourceDepend::satisfied(uint64_t in, const FramePredicate& predicate) const {
    for (auto it = announced_.rbegin(); it != announced_.rend(); ++it) {
        if ((it->second & in) == in && (!predicate || predicate(it->first))) return true;
    }
    return false;
}

bool ResourceDepend::satisfied(const Waiter& w) const {
    return !w.resume && satisfied(w.in, *w.predicate);
}

bool ResourceDepend::block(std::unique_lock<std::mutex>& lock, Waiter& self,
                           const std::function<bool()>& done) {
    waiting_.push_back(&self);
    // A pipeline that starts waiting may make the pipelines idle.
    if (!shutdown_ && idleLocked()) {
        idleCv_.notify_all();
        if (onIdle_) std::exchange(onIdle_, nullptr)();
    }
    while (!shutdown_ && !done()) {
        self.cv->wait(lock);
        ++wakeups_;
    }
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &self));
    return !shutdown_;
}

bool ResourceDepend::wait_until(uint64_t in, const FramePredicate& predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    Waiter self;
    self.in = in;
    self.predicate = &predicate;
    return block(lock, self, [&] { return satisfied(in, predicate); });
}

bool ResourceDepend::park(const std::function<bool()>& resume) {
    std::unique_lock<std::mutex> lock(mutex_);
    Waiter self;
    self.resume = &resume;
    return block(lock, self, resume);
}

void ResourceDepend::update(int64_t fid, uint64_t set) {
    // Only who can now take a frame. They are woken once the lock is free:
    // woken under it, each would run only to block on the lock again and
    // need a second wake-up when it is released.
    std::vector<std::shared_ptr<std::condition_variable>> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        announced_[fid] |= set;
        while (announced_.size() > kFrameWindow) announced_.erase(announced_.begin());
        for (Waiter* w : waiting_) {
            if (satisfied(*w)) wake.push_back(w->cv);
        }
    }
    for (const auto& cv : wake) cv->notify_one();
}

void ResourceDepend::rouse() {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a shutdown every waiter is on its way out; the resume tests may
    // read objects that are being torn down.
    if (shutdown_) return;
    for (Waiter* w : waiting_) {
        if (w->resume && (*w->resume)()) w->cv->notify_one();
    }
}

void ResourceDepend::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
    onIdle_ = nullptr;
    for (Waiter* w : waiting_) w->cv->notify_one();
    idleCv_.notify_all();
}

bool ResourceDepend::idleLocked() const {
    if (static_cast<int>(waiting_.size()) < monitored_) return false;
    for (const Waiter* w : waiting_) {
        // A parked pipeline about to resume has work as well.
        if (w->resume ? (*w->resume)() : satisfied(*w)) return false;
    }
    return true;
}

bool ResourceDepend::idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idleLocked();
}

bool ResourceDepend::on_idle(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_) return false;
    if (idleLocked()) {
        onIdle_ = nullptr;
        action();
    } else {
        onIdle_ = std::move(action);
    }
    return true;
}

void ResourceDepend::cancel_on_idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    onIdle_ = nullptr;
}

bool ResourceDepend::wait_idle(const std::function<bool()>& abort) {
    std::unique_lock<std::mutex> lock(mutex_);
    idleCv_.wait(lock, [&] { return shutdown_ || (abort && abort()) || idleLocked(); });
    return !shutdown_ && !(abort && abort());
}

void ResourceDepend::wake() {
    // Taking the lock orders the wake-up after a waiter's check of `abort`.
    std::lock_guard<std::mutex> lock(mutex_);
    idleCv_.notify_all();
}

uint64_t ResourceDepend::wakeups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakeups_;
}

// ---- frame details ----------------------------------------------------------------

void FrameDetailDict::insert(int64_t fid, const FrameDetail& detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    details_[fid] = detail;
    while (details_.size() > kCapacity) details_.erase(details_.begin());
}

bool FrameDetailDict::find(int64_t fid, FrameDetail& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = details_.find(fid);
    if (it == details_.end()) return false;
    out = it->second;
    return true;
}

size_t FrameDetailDict::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return details_.size();
}

FrameDetailDict::Ptr singleton_FrameDetailDict() {
    static const auto dict = std::make_shared<FrameDetailDict>();
    return dict;
}

// ---- frame reader -----------------------------------------------------------------

namespace {

// How long one wait for a frame lasts before the reader looks again for a
// ring made afresh; a stop wakes the wait at once.
constexpr int kFrameWaitMs = 1000;
// How often a missing ring is looked for: a camera that is not up yet costs
// one wake-up a second.
constexpr std::chrono::milliseconds kRingRetry{1000};
// Small images kept for reuse; the frame store holds up to its window of
// frames, so a few more than that cover a steady state.
constexpr size_t kImagePool = FrameResourceStore::kFrameWindow + 4;

void copyPlanes(const uint8_t* from, const framering::ImageGeometry& g, ImageBase& to) {
    const size_t w = g.width;
    const size_t rows = static_cast<size_t>(g.height) * 3 / 2;
    if (g.stride == g.width) {
        std::memcpy(to.luma(), from, w * rows);
        return;
    }
    for (size_t y = 0; y < rows; ++y) std::memcpy(to.luma() + y * w, from + y * g.stride, w);
}

// One frame's hold on its slot, shared by the images that lie in it: the
// camera writes the slot again only once the last of them is gone. It keeps
// the ring mapped (and guarded) until then, whatever the reader does next.
struct SlotLease {
    SlotLease(std::shared_ptr<framering::RingFile> ring, uint8_t* slot) : ring(std::move(ring)), slot(slot) {}
    ~SlotLease() { framering::release_slot(slot); }
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;

    const std::shared_ptr<framering::RingFile> ring;
    uint8_t* const slot;
};

// The virtual handle of the image at `offset` in the slot of `sequence`, or
// 0 when the ring reaches beyond the handles left to mapped memory.
uint32_t handleInRing(const framering::RingHeader& header, uint64_t sequence, size_t offset,
                      const framering::ImageGeometry& g) {
    const uint64_t vir = framering::slot_vir(header, sequence, offset);
    return vir + g.bytes() <= mmz::kMappedVirLimit ? static_cast<uint32_t>(vir) : 0;
}

// The image at `offset` in the held slot, in place.
std::shared_ptr<ImageBase> inPlace(const std::shared_ptr<SlotLease>& lease, uint64_t sequence, size_t offset,
                                   const framering::ImageGeometry& g, const AnnotationRecord& truth) {
    const framering::RingHeader& header = lease->ring->header();
    auto memory =
        MmzMemory::over_mapped(lease->slot + offset, g.bytes(), framering::slot_phy(header, sequence, offset),
                               lease, truth, handleInRing(header, sequence, offset, g));
    return std::make_shared<ImageBase>(std::move(memory), int(g.width), int(g.height), int(g.stride));
}

}  // namespace

FrameReader::FrameReader(std::string ringPath, std::shared_ptr<FrameDetailDict> details)
    : ringPath_(ringPath.empty() ? ipc_dir() + "/" + framering::kFileName : std::move(ringPath)),
      details_(details ? std::move(details) : singleton_FrameDetailDict()) {}

FrameReader::~FrameReader() {
    dropDeferredAck();
}

void FrameReader::dropDeferredAck() {
    if (!ackDeferredOn_) return;
    ackDeferredOn_->cancel_on_idle();
    ackDeferredOn_.reset();
}

void FrameReader::attach(std::shared_ptr<ResourceDepend> depend) {
    std::lock_guard<std::mutex> lock(dependMutex_);
    depend_ = std::move(depend);
}

void FrameReader::shutdown() {
    shutdown_.store(true);
    sleeper_.interrupt();
    std::shared_ptr<ResourceDepend> depend;
    {
        std::lock_guard<std::mutex> lock(dependMutex_);
        depend = depend_;
    }
    if (depend) depend->wake();
    // A read waiting on the ring: a wake can come just before it starts to
    // wait and be lost, so wake it until it has left the wait. It looks at
    // the stop after saying where it waits, so it either sees the stop or is
    // seen here.
    while (const uint8_t* field = ringWaitField_.load()) {
        framering::wake_all(field);
        std::this_thread::yield();
    }
}

bool FrameReader::ensureRing() {
    while (!ring_) {
        if (shutdown_.load()) return false;
        std::string why;
        uint64_t opened = 0;
        ring_ = framering::RingFile::open(ringPath_, why, &opened);
        if (ring_) {
            framering::take_over_holds(ring_->data(), ring_->header());
            LOG_LIMITED(WARNING) << "FrameReader: reading frame ring " << ringPath_ << " ("
                                 << ring_->header().slotCount << " slots, "
                                 << (ring_->header().pace == framering::PaceMode::LockStep ? "lock-step"
                                                                                           : "real time")
                                 << ", " << ring_->header().fps << " fps)";
            // A new ring starts its sequences afresh.
            lastSequence_ = 0;
            ackPending_ = false;
            missingWarned_ = false;
            refusedInode_ = 0;
            return true;
        }
        reportUnusable(why, opened);
        sleeper_.sleep_for(kRingRetry);
    }
    return true;
}

void FrameReader::reportUnusable(const std::string& why, uint64_t opened) {
    // A missing ring is the camera not being up yet: one WARNING until a
    // ring is read. A ring that is there but refused is bad data: one ERROR
    // for each ring file, whatever was logged before. The file counted is
    // the one that was read: a camera may already have put a new one there.
    const uint64_t inode = opened != 0 ? opened : framering::inode_of(ringPath_);
    if (inode == 0) {
        if (!missingWarned_) LOG(WARNING) << "FrameReader: waiting for the frame ring: " << why;
        missingWarned_ = true;
        return;
    }
    if (inode == refusedInode_) return;
    refusedInode_ = inode;
    LOG_LIMITED(ERROR) << "FrameReader: frame ring refused, waiting for a new one: " << why;
}

void FrameReader::refuseRing(const std::string& why) {
    LOG_LIMITED(ERROR) << "FrameReader: frame ring refused, waiting for a new one: " << ringPath_ << ": "
                       << why;
    // Reopening the same file may fail for the same cause; that is no news.
    refusedInode_ = ring_->inode();
    dropDeferredAck();
    ring_.reset();
}

void FrameReader::require_small_image(const std::string& who, uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> lock(needsMutex_);
    needs_.push_back({who, width, height});
}

std::string FrameReader::smallImageRefusal(uint32_t width, uint32_t height) const {
    std::lock_guard<std::mutex> lock(needsMutex_);
    const bool portrait = height > width;
    bool fits = true;
    for (const SmallImageNeed& need : needs_) {
        if ((need.height > need.width) == portrait && (need.width != width || need.height != height))
            fits = false;
    }
    if (fits) return {};
    // Every size the networks take, each with the networks that need it.
    std::map<std::pair<uint32_t, uint32_t>, std::string> sizes;
    for (const SmallImageNeed& need : needs_) {
        std::string& names = sizes[{need.width, need.height}];
        names += (names.empty() ? "" : ", ") + need.who;
    }
    std::string why = "small image of " + std::to_string(width) + " x " + std::to_string(height) +
                      " cannot feed the networks, which need ";
    bool first = true;
    for (const auto& [size, names] : sizes) {
        why += (first ? "" : " or ") + std::to_string(size.first) + " x " + std::to_string(size.second) +
               " (" + names + ")";
        first = false;
    }
    return why;
}

bool FrameReader::acknowledge() {
    if (!ackPending_) return true;
    uint8_t* field = ring_->data() + framering::kOffAcknowledged;
    const uint64_t sequence = lastSequence_;
    const auto ack = [field, sequence] {
        framering::store_release(field, sequence);
        framering::wake_all(field);
    };
    if (ring_->header().pace == framering::PaceMode::LockStep) {
        std::shared_ptr<ResourceDepend> depend;
        {
            std::lock_guard<std::mutex> lock(dependMutex_);
            depend = depend_;
        }
        if (depend) {
            // The pipeline whose wait makes them idle acknowledges, and this
            // thread goes straight on to wait for the next frame: one
            // wake-up a frame instead of one for the idle and one for the
            // frame. The ring stays mapped until the action is dropped.
            dropDeferredAck();
            if (!depend->on_idle(ack)) return false;
            ackDeferredOn_ = std::move(depend);
            ackPending_ = false;
            return true;
        }
    }
    ack();
    ackPending_ = false;
    return true;
}

std::shared_ptr<ImageBase> FrameReader::takeImage(int width, int height,
                                                  std::vector<std::shared_ptr<ImageBase>>& pool) {
    for (const auto& image : pool) {
        // Held by nobody else: no frame resource uses it any more.
        if (image.use_count() == 1 && image->width() == width && image->height() == height) return image;
    }
    auto image = std::make_shared<ImageBase>(width, height);
    if (pool.size() >= kImagePool) pool.erase(pool.begin());
    pool.push_back(image);
    return image;
}

void FrameReader::measureRate() {
    const auto now = timesource::now();
    if (!readTimes_.empty()) {
        readGapUs_.store(static_cast<int>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - readTimes_.back()).count()));
    }
    readTimes_.push_back(now);
    if (readTimes_.size() > kRateWindow) readTimes_.pop_front();
    const double span = std::chrono::duration<double>(readTimes_.back() - readTimes_.front()).count();
    if (readTimes_.size() >= 2 && span > 0)
        readFps_.store(static_cast<float>((readTimes_.size() - 1) / span));
}

FrameReader::Holder FrameReader::read(const std::shared_ptr<ResourceImage>& large,
                                      const std::shared_ptr<ResourceImage>& small) {
    for (;;) {
        if (!ensureRing()) return nullptr;
        if (shutdown_.load() || !acknowledge()) return nullptr;
        const framering::RingHeader& header = ring_->header();
        uint8_t* publishedField = ring_->data() + framering::kOffPublished;
        const uint64_t published = framering::load_acquire(publishedField);
        if (ring_->vanished()) {
            refuseRing("the file was cut short while it was read");
            continue;
        }
        if (published > framering::kMaxSequence) {
            // Nothing sane follows from such a value: going on from it would
            // walk the whole sequence space one empty slot at a time.
            refuseRing("published sequence " + std::to_string(published) + " is beyond any a camera reaches");
            continue;
        }
        uint64_t want = lastSequence_ + 1;
        if (published < want) {
            if (published < lastSequence_) {
                LOG_LIMITED(WARNING) << "FrameReader: the frame ring went back from " << lastSequence_
                                     << " to " << published << "; reading it afresh";
                lastSequence_ = 0;
                continue;
            }
            ringWaitField_.store(publishedField);
            if (!shutdown_.load()) framering::wait_on(publishedField, published, kFrameWaitMs);
            ringWaitField_.store(nullptr);
            if (framering::load_acquire(publishedField) == published &&
                framering::inode_of(ringPath_) != ring_->inode()) {
                LOG_LIMITED(WARNING) << "FrameReader: the frame ring was made afresh";
                dropDeferredAck();
                ring_.reset();
            }
            continue;
        }
        // The writer may be rewriting every slot but the newest two; a
        // reader that fell that far behind goes on from the newest frame.
        // Both sequences are at most kMaxSequence: no overflow here.
        if (published - want + 2 > header.slotCount) want = published;
        lastSequence_ = want;
        ackPending_ = true;

        uint8_t* slot = ring_->slot(want);
        if (!framering::hold_slot(slot, want)) {
            const uint64_t held = framering::load_acquire(slot + framering::kOffSequence);
            const uint64_t dropped = torn_.fetch_add(1) + 1;
            LOG_LIMITED(WARNING) << "FrameReader: frame " << want << " dropped: its slot holds sequence "
                                 << held << " (" << dropped << " frames dropped so far)";
            continue;
        }
        // The images stay where the camera wrote them: the slot is held until
        // the last image in it is gone.
        const auto lease = std::make_shared<SlotLease>(ring_, slot);
        framering::SlotInfo info;
        std::string why;
        bool usable = framering::parse_frame_slot(slot, header.slotSize, info, why);
        if (usable) {
            why = smallImageRefusal(info.small.width, info.small.height);
            usable = why.empty();
        }
        // The networks bind the small image by its virtual handle and take it
        // packed: one that has no handle or is not packed is copied.
        const bool smallInPlace = usable && info.small.stride == info.small.width &&
                                  handleInRing(header, want, info.smallOffset, info.small) != 0;
        std::shared_ptr<ImageBase> smallImage;
        if (usable && !smallInPlace) {
            smallImage = takeImage(int(info.small.width), int(info.small.height), smallPool_);
            copyPlanes(slot + info.smallOffset, info.small, *smallImage);
            smallImage->set_annotations(info.annotations);
        }
        if (ring_->vanished()) {
            refuseRing("the file was cut short while it was read");
            continue;
        }
        // A camera that writes without looking at the holds may have
        // changed the slot under the fields.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (framering::load_relaxed(slot + framering::kOffSequence) != want) {
            torn_.fetch_add(1);
            LOG_LIMITED(WARNING) << "FrameReader: frame " << want << " was overwritten while read; dropped";
            continue;
        }
        if (!usable || info.sequence != want) {
            refused_.fetch_add(1);
            LOG_LIMITED(ERROR) << "FrameReader: frame " << want << " of the ring refused: "
                               << (usable ? "sequence does not match its slot" : why);
            continue;
        }
        if (smallInPlace) smallImage = inPlace(lease, want, info.smallOffset, info.small, info.annotations);
        if (small) small->set_image(smallImage);
        if (large) large->set_image(inPlace(lease, want, info.largeOffset, info.large, info.annotations));
        auto frame = std::make_shared<Frame>();
        frame->fid = frameId_.load() + 1;
        frame->sequence = want;
        frame->timeUs = info.timeUs;
        frame->viewBox = info.viewBox;
        frame->pan = info.pan;
        frame->pitch = info.pitch;
        frame->zoom = info.zoom;
        details_->insert(frame->fid, {info.viewBox, static_cast<int64_t>(want)});
        timeUs_.store(info.timeUs);
        measureRate();
        frameId_.store(frame->fid);
        return frame;
    }
}

FrameReader::Ptr singleton_FrameReader() {
    static auto reader = std::make_shared<FrameReader>();
    return reader;
}
