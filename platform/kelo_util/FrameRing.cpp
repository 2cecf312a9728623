/*
 * Reads and writes a file-backed ring of camera frames that a writer and a reader process share
 * through mmap. The header and each slot's fields and object records are stored little-endian and
 * checked on parse. Atomic loads, stores and futex calls publish slots between processes. A reader
 * takes holds on a slot, and the writer claims a slot only when it has no holds. A SIGBUS guard
 * replaces the pages of a ring cut short under a reader with zero pages and flags it, so
 * RingFile::vanished can report it. The writer builds a ring with create(); the reader maps it
 * with open(), which guards the mapping before it parses the header.
 */
#include "kelo_util/FrameRing.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kelo_core/LittleEndian.h"

namespace framering {

namespace {

// Record byte offsets (see the table in the header).
constexpr size_t kRecKind = 0, kRecIdentity = 8, kRecFlags = 12, kRecBox = 16, kRecHead = 32, kRecFace = 48,
                 kRecLandmarks = 64, kRecHandCount = 104, kRecHands = 108, kHandSize = 20;
// Five landmark points of two floats each fill the 40 bytes from kRecLandmarks (64) to
// kRecHandCount (104); a hand is a 16-byte box plus a 4-byte gesture, hence kHandSize 20.
constexpr int kLandmarks = 5;
// Bits of a record's flags word; any other bits are ignored on parse.
constexpr uint32_t kFlagHead = 1, kFlagFace = 2, kFlagFrontal = 4;
// Bits of a slot's scene flags word, telling which of the whiteboard, laser spot and composition
// point are present.
constexpr uint32_t kSceneBoard = 1, kSceneLaser = 2, kSceneComposition = 4;

// Low half first, so the byte layout does not depend on the host's byte order and matches put64.
uint64_t get64(const uint8_t* p) {
    return static_cast<uint64_t>(le::get32(p)) | (static_cast<uint64_t>(le::get32(p + 4)) << 32);
}
void put64(uint8_t* p, uint64_t v) {
    le::put32(p, static_cast<uint32_t>(v));
    le::put32(p + 4, static_cast<uint32_t>(v >> 32));
}
// The float's bits are stored unchanged, non-finite values included; only the parse side rejects
// those.
void putF32(uint8_t* p, float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    le::put32(p, bits);
}

// Reads `n` floats; false when one is not finite.
bool getFloats(const uint8_t* p, float* out, int n) {
    // Stops at the first non-finite value, so later entries of `out` are left unset.
    for (int i = 0; i < n; ++i) {
        out[i] = le::getF32(p + 4 * i);
        if (!std::isfinite(out[i])) return false;
    }
    return true;
}
// Corners in the order x0, y0, x1, y1, as putBox writes them; `box` is untouched when a value is
// not finite.
bool getBox(const uint8_t* p, BoundBox<float>& box) {
    float v[4];
    if (!getFloats(p, v, 4)) return false;
    box.reset(v[0], v[1], v[2], v[3]);
    return true;
}
void putBox(uint8_t* p, const BoundBox<float>& box) {
    putF32(p, box.x0);
    putF32(p + 4, box.y0);
    putF32(p + 8, box.x1);
    putF32(p + 12, box.y1);
}

// Width and height must be even, at least 2 and at most kMaxDimension; the stride may pad a row
// but may not be shorter than the width. On failure `why` names the image by `which`.
bool getGeometry(const uint8_t* p, ImageGeometry& g, const char* which, std::string& why) {
    g.width = le::get32(p);
    g.height = le::get32(p + 4);
    g.stride = le::get32(p + 8);
    const bool sizeOk = g.width >= 2 && g.height >= 2 && g.width <= kMaxDimension &&
                        g.height <= kMaxDimension && g.width % 2 == 0 && g.height % 2 == 0;
    if (!sizeOk || g.stride < g.width || g.stride > kMaxDimension) {
        why = std::string(which) + " image of " + std::to_string(g.width) + " x " + std::to_string(g.height) +
              " (stride " + std::to_string(g.stride) + ") is not a valid size";
        return false;
    }
    // Multiplied in 64 bits so that two dimensions up to kMaxDimension cannot wrap before being
    // compared with kMaxPixels.
    if (static_cast<uint64_t>(g.width) * g.height > kMaxPixels) {
        why = std::string(which) + " image of " + std::to_string(g.width) + " x " + std::to_string(g.height) +
              " is larger than the " + std::to_string(kMaxPixels) + " pixels accepted";
        return false;
    }
    return true;
}
void putGeometry(uint8_t* p, const ImageGeometry& g) {
    le::put32(p, g.width);
    le::put32(p + 4, g.height);
    le::put32(p + 8, g.stride);
}

// Decodes one fixed-size record into `o`; on failure `o` may be partly filled and `why` names the
// identity.
bool parseRecord(const uint8_t* r, AnnotatedObject& o, std::string& why) {
    o.kind = get64(r + kRecKind);
    o.identity = static_cast<int32_t>(le::get32(r + kRecIdentity));
    const uint32_t flags = le::get32(r + kRecFlags);
    o.hasHead = flags & kFlagHead;
    o.hasFace = flags & kFlagFace;
    o.frontal = flags & kFlagFrontal;
    float lm[2 * kLandmarks];
    if (!getBox(r + kRecBox, o.box) || !getBox(r + kRecHead, o.head) || !getBox(r + kRecFace, o.face) ||
        !getFloats(r + kRecLandmarks, lm, 2 * kLandmarks)) {
        why = "record of identity " + std::to_string(o.identity) + " has a coordinate that is not finite";
        return false;
    }
    // The landmark floats are read and checked even without the face flag, so a non-finite value
    // there rejects the record anyway.
    o.landmarks.clear();
    if (o.hasFace) {
        for (int i = 0; i < kLandmarks; ++i) o.landmarks.emplace_back(lm[2 * i], lm[2 * i + 1]);
    }
    const uint32_t hands = le::get32(r + kRecHandCount);
    // Bounds the loop below, which reads hand i at kRecHands + i * 20 bytes.
    if (hands > kMaxHands) {
        why = "record of identity " + std::to_string(o.identity) + " has " + std::to_string(hands) + " hands";
        return false;
    }
    o.hands.clear();
    for (uint32_t i = 0; i < hands; ++i) {
        const uint8_t* h = r + kRecHands + i * kHandSize;
        AnnotatedHand hand;
        if (!getBox(h, hand.box)) {
            why = "hand of identity " + std::to_string(o.identity) + " has a coordinate that is not finite";
            return false;
        }
        hand.gesture = static_cast<int32_t>(le::get32(h + 16));
        o.hands.push_back(hand);
    }
    return true;
}

// The record is zeroed first, so unused landmark and hand entries read back as finite zeros and
// parse without error.
void writeRecord(uint8_t* r, const AnnotatedObject& o) {
    std::memset(r, 0, kRecordSize);
    put64(r + kRecKind, o.kind);
    le::put32(r + kRecIdentity, static_cast<uint32_t>(o.identity));
    le::put32(r + kRecFlags,
              (o.hasHead ? kFlagHead : 0) | (o.hasFace ? kFlagFace : 0) | (o.frontal ? kFlagFrontal : 0));
    putBox(r + kRecBox, o.box);
    putBox(r + kRecHead, o.head);
    putBox(r + kRecFace, o.face);
    // At most five landmarks are written, whatever hasFace says; the reader keeps them only when
    // the face flag is set.
    for (int i = 0; i < kLandmarks && i < static_cast<int>(o.landmarks.size()); ++i) {
        putF32(r + kRecLandmarks + 8 * i, o.landmarks[i].x);
        putF32(r + kRecLandmarks + 8 * i + 4, o.landmarks[i].y);
    }
    // Hands beyond kMaxHands are dropped, so the count written never exceeds what parseRecord
    // accepts.
    const uint32_t hands = static_cast<uint32_t>(std::min<size_t>(o.hands.size(), kMaxHands));
    le::put32(r + kRecHandCount, hands);
    for (uint32_t i = 0; i < hands; ++i) {
        uint8_t* h = r + kRecHands + i * kHandSize;
        putBox(h, o.hands[i].box);
        le::put32(h + 16, static_cast<uint32_t>(o.hands[i].gesture));
    }
}

// For example 100 becomes 128 and 128 stays 128; parse_ring_header requires slot sizes to be
// multiples of 64.
size_t roundUp64(size_t n) {
    return (n + 63) / 64 * 64;
}

// ---- SIGBUS guard of opened rings ----
//
// A table of the mappings of opened rings, read by the signal handler
// without locks: an entry is claimed, its end written, and only then its
// begin; it is released in the reverse order, before the mapping goes.

// A bus error can strike inside ThreadSanitizer's own atomic store to the
// cut-short mapping, while the runtime holds a lock of its own: an
// instrumented access in the handler would then wait on that lock for ever.
// The handler is therefore left uninstrumented, and the fields it touches are
// plain words read and written with the atomic built-ins, which stay bare
// instructions there (and remain instrumented everywhere else).
#if defined(__has_attribute)
#if __has_attribute(disable_sanitizer_instrumentation)
#define VORDA_BUS_HANDLER __attribute__((disable_sanitizer_instrumentation))
#endif
#endif
#ifndef VORDA_BUS_HANDLER
#define VORDA_BUS_HANDLER
#endif

// claimed marks an entry owned by an open RingFile; begin 0 tells the handler the entry is free or
// still being filled; vanished is set by the handler.
struct GuardEntry {
    std::atomic<bool> claimed{false};
    uintptr_t begin = 0, end = 0;
    bool vanished = false;
};
// At most 32 rings can be guarded at once in a process; RingFile::open fails beyond that.
constexpr int kGuardEntries = 32;
GuardEntry g_guard[kGuardEntries];
// Filled by installBusGuard and used by passOn for faults outside every guarded ring.
struct sigaction g_previousBusAction {};
// Replaced by the real page size in installBusGuard, before the handler is installed.
uintptr_t g_pageSize = 4096;

// Hands the fault on as if this handler had never been installed.
VORDA_BUS_HANDLER void passOn(int sig, siginfo_t* info, void* context) {
    // Calls the previous handler with the calling convention it was installed with.
    const struct sigaction& previous = g_previousBusAction;
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // The default action: restored, the faulting access repeats and ends the
    // process with SIGBUS as it would have without the guard.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
}

// Finds the guarded mapping holding the faulting address and maps anonymous zero pages over it
// from the faulting page to the mapping's end. On return the faulting access repeats and reads
// zeros. Faults outside any entry, or whose remap fails, are handed on.
VORDA_BUS_HANDLER void onBusError(int sig, siginfo_t* info, void* context) {
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardEntry& entry : g_guard) {
        // The acquire load of begin pairs with the release store in guardMapping, so the end read
        // next is the one written before begin.
        const uintptr_t begin = __atomic_load_n(&entry.begin, __ATOMIC_ACQUIRE);
        const uintptr_t end = __atomic_load_n(&entry.end, __ATOMIC_RELAXED);
        if (begin == 0 || at < begin || at >= end) continue;
        // Zero pages from the faulting page to the mapping's end: the file is
        // cut off there, so everything after is gone too. The raw system call
        // keeps sanitizers' interceptors out of the handler.
        const uintptr_t page = at & ~(g_pageSize - 1);
        const long mapped = ::syscall(SYS_mmap, page, end - page, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        // MAP_FIXED puts the zero pages at the same address; any other result leaves the fault to
        // passOn.
        if (mapped == static_cast<long>(page)) {
            __atomic_store_n(&entry.vanished, true, __ATOMIC_RELAXED);
            return;
        }
        break;
    }
    passOn(sig, info, context);
}

// The page size is read before the handler exists, so the handler never sees the default value
// once it can run.
void installBusGuard() {
    g_pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previousBusAction);
}

// The entry guarding [data, data + size), -1 when the table is full.
int guardMapping(const uint8_t* data, size_t size) {
    // The handler is installed once per process, on the first guarded open.
    static std::once_flag installed;
    std::call_once(installed, installBusGuard);
    for (int i = 0; i < kGuardEntries; ++i) {
        bool expected = false;
        // The compare-exchange lets concurrent opens each claim a different entry.
        if (!g_guard[i].claimed.compare_exchange_strong(expected, true)) continue;
        GuardEntry& entry = g_guard[i];
        // The flag is reset before the range is published, so a flag left by an earlier user of
        // the entry is not reported for this mapping.
        __atomic_store_n(&entry.vanished, false, __ATOMIC_SEQ_CST);
        __atomic_store_n(&entry.end, reinterpret_cast<uintptr_t>(data) + size, __ATOMIC_RELAXED);
        __atomic_store_n(&entry.begin, reinterpret_cast<uintptr_t>(data), __ATOMIC_RELEASE);
        return i;
    }
    return -1;
}

// begin is cleared first so the handler stops matching this range before end changes, and the
// entry is freed for reuse last; an index of -1 (table full) is ignored.
void unguardMapping(int index) {
    if (index < 0) return;
    GuardEntry& entry = g_guard[index];
    __atomic_store_n(&entry.begin, uintptr_t{0}, __ATOMIC_RELEASE);
    __atomic_store_n(&entry.end, uintptr_t{0}, __ATOMIC_RELAXED);
    entry.claimed.store(false);
}

}  // namespace

// The bytes of one slot: header, both images and `records` records, rounded up to 64; for example
// a total of 1000 gives 1024.
size_t slot_size_for(const ImageGeometry& large, const ImageGeometry& small, uint32_t records) {
    return roundUp64(kSlotHeaderSize + large.bytes() + small.bytes() +
                     static_cast<size_t>(records) * kRecordSize);
}

// Multiplied in size_t, as both fields are 32-bit and their product could exceed 32 bits.
size_t ring_bytes(const RingHeader& header) {
    return kHeaderSize + static_cast<size_t>(header.slotCount) * header.slotSize;
}

// Slots are reused modulo slotCount: with 4 slots, sequence 9 lands in slot 1, at kHeaderSize +
// slotSize.
size_t slot_offset(const RingHeader& header, uint64_t sequence) {
    return kHeaderSize + static_cast<size_t>(sequence % header.slotCount) * header.slotSize;
}

// Checks in order the length, magic, version and header size, slot count, slot size, pace and fps,
// the published sequence, and finally that all slots fit the file. `out` is written only when all
// pass.
bool parse_ring_header(const uint8_t* data, size_t fileSize, RingHeader& out, std::string& why) {
    if (fileSize < kHeaderSize) {
        why = "file of " + std::to_string(fileSize) + " bytes is shorter than the header";
        return false;
    }
    if (le::get32(data + kOffMagic) != kMagic) {
        why = "bad magic";
        return false;
    }
    if (le::get16(data + kOffVersion) != kVersion || le::get16(data + kOffHeaderSize) != kHeaderSize) {
        why = "version " + std::to_string(le::get16(data + kOffVersion)) + " with header size " +
              std::to_string(le::get16(data + kOffHeaderSize)) + " is not supported";
        return false;
    }
    RingHeader h;
    h.slotCount = le::get32(data + kOffSlotCount);
    h.slotSize = le::get32(data + kOffSlotSize);
    const uint32_t pace = le::get32(data + kOffPace);
    h.fps = le::get32(data + kOffFps);
    if (h.slotCount < kMinSlots || h.slotCount > kMaxSlots) {
        why = "slot count " + std::to_string(h.slotCount) + " out of range";
        return false;
    }
    if (h.slotSize < kSlotHeaderSize || h.slotSize % 64 != 0) {
        why = "slot size " + std::to_string(h.slotSize) + " is not valid";
        return false;
    }
    // Only pace values 0 and 1 are accepted before the cast to PaceMode.
    if (pace > 1 || h.fps < 1 || h.fps > kMaxFps) {
        why = "pace mode " + std::to_string(pace) + " or fps " + std::to_string(h.fps) + " is not valid";
        return false;
    }
    h.pace = static_cast<PaceMode>(pace);
    // The published sequence is only range-checked here; it is not kept in RingHeader.
    const uint64_t published = get64(data + kOffPublished);
    if (published > kMaxSequence) {
        why = "published sequence " + std::to_string(published) + " is beyond any a camera reaches";
        return false;
    }
    // The file may be longer than the slots need, but not shorter.
    if (ring_bytes(h) > fileSize) {
        why = std::to_string(h.slotCount) + " slots of " + std::to_string(h.slotSize) +
              " bytes do not fit a file of " + std::to_string(fileSize) + " bytes";
        return false;
    }
    out = h;
    return true;
}

// Validates a slot's header and places its contents: the large image right after the slot header,
// the small one after it, then the records. `out` is written only when every check passes.
bool parse_frame_slot(const uint8_t* slot, size_t slotSize, SlotInfo& out, std::string& why) {
    if (slotSize < kSlotHeaderSize) {
        why = "slot of " + std::to_string(slotSize) + " bytes is shorter than its header";
        return false;
    }
    SlotInfo info;
    info.sequence = get64(slot + kOffSequence);
    info.timeUs = static_cast<int64_t>(get64(slot + kOffTime));
    if (!getGeometry(slot + kOffLarge, info.large, "large", why) ||
        !getGeometry(slot + kOffSmall, info.small, "small", why)) {
        return false;
    }
    float pose[3];
    if (!getBox(slot + kOffViewBox, info.viewBox) || !getFloats(slot + kOffPan, pose, 3)) {
        why = "view box, pose or zoom is not finite";
        return false;
    }
    info.pan = pose[0];
    info.pitch = pose[1];
    info.zoom = pose[2];
    // The count is bounded before any offset is computed from it.
    const uint32_t records = le::get32(slot + kOffRecordCount);
    if (records > kMaxRecords) {
        why = "record count " + std::to_string(records) + " out of range";
        return false;
    }
    // Each image is at most kMaxDimension^2 x 1.5 bytes, so these sums cannot overflow.
    info.largeOffset = kSlotHeaderSize;
    info.smallOffset = info.largeOffset + info.large.bytes();
    const size_t recordsAt = info.smallOffset + info.small.bytes();
    const size_t end = recordsAt + static_cast<size_t>(records) * kRecordSize;
    if (end > slotSize) {
        why = "images and " + std::to_string(records) + " records need " + std::to_string(end) +
              " bytes, the slot has " + std::to_string(slotSize);
        return false;
    }
    // All scene floats are checked even when their flag is clear; write_slot_fields writes zeros
    // for absent ones.
    const uint32_t sceneFlags = le::get32(slot + kOffSceneFlags);
    float board[8], laser[2], composition[2];
    if (!getFloats(slot + kOffBoard, board, 8) || !getFloats(slot + kOffLaser, laser, 2) ||
        !getFloats(slot + kOffComposition, composition, 2)) {
        why = "whiteboard, laser spot or composition point is not finite";
        return false;
    }
    info.annotations.hasWhiteboard = sceneFlags & kSceneBoard;
    if (info.annotations.hasWhiteboard) {
        for (int i = 0; i < 4; ++i)
            info.annotations.whiteboard[i] = Point<float>(board[2 * i], board[2 * i + 1]);
    }
    info.annotations.hasLaserSpot = sceneFlags & kSceneLaser;
    if (info.annotations.hasLaserSpot) info.annotations.laserSpot = Point<float>(laser[0], laser[1]);
    info.annotations.hasCompositionPoint = sceneFlags & kSceneComposition;
    if (info.annotations.hasCompositionPoint) {
        info.annotations.compositionPoint = Point<float>(composition[0], composition[1]);
    }
    // Records are parsed in place in the local copy, so a failing record leaves `out` as it was.
    info.annotations.objects.resize(records);
    for (uint32_t i = 0; i < records; ++i) {
        if (!parseRecord(slot + recordsAt + i * kRecordSize, info.annotations.objects[i], why)) return false;
    }
    out = std::move(info);
    return true;
}

// The header is zeroed first, so every header field not set below reads zero.
void write_ring_header(uint8_t* data, const RingHeader& header) {
    std::memset(data, 0, kHeaderSize);
    le::put32(data + kOffMagic, kMagic);
    le::put16(data + kOffVersion, kVersion);
    le::put16(data + kOffHeaderSize, static_cast<uint16_t>(kHeaderSize));
    le::put32(data + kOffSlotCount, header.slotCount);
    le::put32(data + kOffSlotSize, header.slotSize);
    le::put32(data + kOffPace, static_cast<uint32_t>(header.pace));
    le::put32(data + kOffFps, header.fps);
}

// Writes everything of a slot except its sequence and its holds, which are left as they are.
void write_slot_fields(uint8_t* slot, const SlotInfo& info) {
    // The holds are the reader's.
    std::memset(slot + kOffTime, 0, kOffHolds - kOffTime);
    put64(slot + kOffTime, static_cast<uint64_t>(info.timeUs));
    putGeometry(slot + kOffLarge, info.large);
    putGeometry(slot + kOffSmall, info.small);
    putBox(slot + kOffViewBox, info.viewBox);
    putF32(slot + kOffPan, info.pan);
    putF32(slot + kOffPitch, info.pitch);
    putF32(slot + kOffZoom, info.zoom);
    const AnnotationRecord& a = info.annotations;
    // Objects beyond kMaxRecords are dropped, so the stored count always matches the records
    // written.
    const uint32_t records = static_cast<uint32_t>(std::min<size_t>(a.objects.size(), kMaxRecords));
    le::put32(slot + kOffRecordCount, records);
    le::put32(slot + kOffSceneFlags, (a.hasWhiteboard ? kSceneBoard : 0) |
                                         (a.hasLaserSpot ? kSceneLaser : 0) |
                                         (a.hasCompositionPoint ? kSceneComposition : 0));
    for (int i = 0; i < 4; ++i) {
        putF32(slot + kOffBoard + 8 * i, a.hasWhiteboard ? a.whiteboard[i].x : 0.0f);
        putF32(slot + kOffBoard + 8 * i + 4, a.hasWhiteboard ? a.whiteboard[i].y : 0.0f);
    }
    putF32(slot + kOffLaser, a.hasLaserSpot ? a.laserSpot.x : 0.0f);
    putF32(slot + kOffLaser + 4, a.hasLaserSpot ? a.laserSpot.y : 0.0f);
    putF32(slot + kOffComposition, a.hasCompositionPoint ? a.compositionPoint.x : 0.0f);
    putF32(slot + kOffComposition + 4, a.hasCompositionPoint ? a.compositionPoint.y : 0.0f);
    // The same offset parse_frame_slot computes: slot header, then the large and the small image.
    const size_t recordsAt = kSlotHeaderSize + info.large.bytes() + info.small.bytes();
    for (uint32_t i = 0; i < records; ++i) writeRecord(slot + recordsAt + i * kRecordSize, a.objects[i]);
}

// The field is used as a 64-bit atomic, so it must be 8-byte aligned in the mapping.
uint64_t load_acquire(const uint8_t* field) {
    return __atomic_load_n(reinterpret_cast<const uint64_t*>(field), __ATOMIC_ACQUIRE);
}
uint64_t load_relaxed(const uint8_t* field) {
    return __atomic_load_n(reinterpret_cast<const uint64_t*>(field), __ATOMIC_RELAXED);
}
void store_release(uint8_t* field, uint64_t value) {
    __atomic_store_n(reinterpret_cast<uint64_t*>(field), value, __ATOMIC_RELEASE);
}
void store_relaxed(uint8_t* field, uint64_t value) {
    __atomic_store_n(reinterpret_cast<uint64_t*>(field), value, __ATOMIC_RELAXED);
}

// Returns on a wake, on timeout, or at once when the low 32 bits already differ from `seen`;
// callers have to re-read the field. For example 1500 ms becomes 1 s and 500,000,000 ns.
void wait_on(const uint8_t* field, uint64_t seen, int timeoutMs) {
    timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    // The futex word is the field's low half (little-endian), shared between processes.
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(field), FUTEX_WAIT, static_cast<uint32_t>(seen),
            &timeout, nullptr, 0);
}

// Wakes every waiter of any process sleeping on the field's low half in wait_on.
void wake_all(const uint8_t* field) {
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(field), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

namespace {

// The holds are a 32-bit count of readers using the slot, and also the futex word writers wait on.
uint32_t* holdsOf(uint8_t* slot) {
    return reinterpret_cast<uint32_t*>(slot + kOffHolds);
}
const uint32_t* holdsOf(const uint8_t* slot) {
    return reinterpret_cast<const uint32_t*>(slot + kOffHolds);
}
uint64_t* sequenceOf(uint8_t* slot) {
    return reinterpret_cast<uint64_t*>(slot + kOffSequence);
}

}  // namespace

// Takes a hold, then checks the sequence; with claim_slot zeroing the sequence before checking the
// holds, both in sequentially consistent order, either this sees the change and lets go, or the
// writer sees the hold and backs off. A true result leaves a hold the caller must release.
bool hold_slot(uint8_t* slot, uint64_t sequence) {
    __atomic_fetch_add(holdsOf(slot), 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(sequenceOf(slot), __ATOMIC_SEQ_CST) == sequence) return true;
    release_slot(slot);
    return false;
}

// Drops one hold and wakes writers sleeping in wait_for_release.
void release_slot(uint8_t* slot) {
    uint32_t* holds = holdsOf(slot);
    // Never below 0: a reader that took the ring over may have cleared the
    // holds of an earlier reader in this process.
    uint32_t seen = __atomic_load_n(holds, __ATOMIC_RELAXED);
    while (seen > 0 &&
           !__atomic_compare_exchange_n(holds, &seen, seen - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
    syscall(SYS_futex, holds, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

uint32_t slot_holds(const uint8_t* slot) {
    return __atomic_load_n(holdsOf(slot), __ATOMIC_SEQ_CST);
}

// Zeroes the hold count of each slot, visiting each once through slot_offset with sequences 0 to
// slotCount - 1, and wakes its waiting writers.
void clear_holds(uint8_t* data, const RingHeader& header) {
    for (uint32_t i = 0; i < header.slotCount; ++i) {
        uint8_t* slot = data + slot_offset(header, i);
        __atomic_store_n(holdsOf(slot), 0u, __ATOMIC_SEQ_CST);
        syscall(SYS_futex, holdsOf(slot), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
}

// The writer's side: true when the slot has no holds, leaving its sequence 0 so later hold_slot
// calls fail until a new sequence is stored.
bool claim_slot(uint8_t* slot) {
    if (slot_holds(slot) != 0) return false;
    uint64_t* sequence = sequenceOf(slot);
    const uint64_t before = __atomic_load_n(sequence, __ATOMIC_RELAXED);
    __atomic_store_n(sequence, uint64_t{0}, __ATOMIC_SEQ_CST);
    if (slot_holds(slot) == 0) return true;
    // A reader took a hold meanwhile, and has seen the old sequence or will
    // see 0 and let go: the slot stays as it was.
    __atomic_store_n(sequence, before, __ATOMIC_SEQ_CST);
    return false;
}

// Returns when the hold count differs from `seen`, on a wake, or on timeout; the caller re-reads
// the holds.
void wait_for_release(const uint8_t* slot, uint32_t seen, int timeoutMs) {
    timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    syscall(SYS_futex, holdsOf(slot), FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

// Signal 0 only tests the process; only ESRCH counts as gone, so a pid this process may not signal
// stays. When gone, its holds and pid are cleared and true is returned.
bool reader_gone(uint8_t* data, const RingHeader& header) {
    auto* pidField = reinterpret_cast<uint32_t*>(data + kOffReaderPid);
    const uint32_t pid = __atomic_load_n(pidField, __ATOMIC_ACQUIRE);
    if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return false;
    clear_holds(data, header);
    __atomic_store_n(pidField, 0u, __ATOMIC_RELEASE);
    return true;
}

// Claims the reader role for this process, clearing holds left by another pid; a second call from
// the same process changes nothing.
void take_over_holds(uint8_t* data, const RingHeader& header) {
    auto* pidField = reinterpret_cast<uint32_t*>(data + kOffReaderPid);
    const auto self = static_cast<uint32_t>(::getpid());
    if (__atomic_load_n(pidField, __ATOMIC_ACQUIRE) == self) return;
    clear_holds(data, header);
    __atomic_store_n(pidField, self, __ATOMIC_RELEASE);
}

// The guard entry is released before the unmap, so the handler never matches an address range that
// is no longer this ring's.
RingFile::~RingFile() {
    unguardMapping(guard_);
    if (data_) ::munmap(data_, size_);
}

// False for an unguarded ring, which is how create() builds them.
bool RingFile::vanished() const {
    if (guard_ < 0) return false;
    // The handler ran on this thread, inside one of its reads of the ring.
    std::atomic_signal_fence(std::memory_order_acquire);
    return __atomic_load_n(&g_guard[guard_].vanished, __ATOMIC_RELAXED);
}

// Builds the ring in path.new and renames it over `path`, so a reader opening `path` finds either
// the old file or a new one with its header already written.
std::unique_ptr<RingFile> RingFile::create(const std::string& path, const RingHeader& header,
                                           std::string& why) {
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = temporary + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<RingFile> ring(new RingFile);
    ring->header_ = header;
    ring->size_ = ring_bytes(header);
    void* map = MAP_FAILED;
    // The file is mapped only when it could be sized; errno is saved at once, before fstat and
    // close can change it.
    if (::ftruncate(fd, static_cast<off_t>(ring->size_)) == 0) {
        map = ::mmap(nullptr, ring->size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    const int error = errno;
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    if (map == MAP_FAILED) {
        why = temporary + ": " + std::strerror(error);
        ::unlink(temporary.c_str());
        return nullptr;
    }
    ring->data_ = static_cast<uint8_t*>(map);
    // rename keeps the inode, so this is the inode `path` names once create returns.
    ring->inode_ = st.st_ino;
    write_ring_header(ring->data_, header);
    // rename replaces any existing file at `path` in one step.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        why = path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return nullptr;
    }
    return ring;
}

// `opened` gets the inode as soon as fstat succeeds, even when a later check fails; 0 otherwise.
std::unique_ptr<RingFile> RingFile::open(const std::string& path, std::string& why, uint64_t* opened) {
    if (opened) *opened = 0;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    if (statted && opened) *opened = st.st_ino;
    // Only a regular file at least one header long is mapped.
    if (!statted || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kHeaderSize)) {
        why = path + ": not a ring file";
        ::close(fd);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        why = path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<RingFile> ring(new RingFile);
    ring->data_ = static_cast<uint8_t*>(map);
    ring->size_ = size;
    ring->inode_ = st.st_ino;
    // The mapping is guarded before the header is parsed, so a file cut short during the parse
    // faults into zero pages instead of ending the process.
    ring->guard_ = guardMapping(ring->data_, size);
    if (ring->guard_ < 0) {
        why = path + ": too many rings open in this process";
        // On this and the later failures, the RingFile's destructor unguards and unmaps the ring.
        return nullptr;
    }
    if (!parse_ring_header(ring->data_, size, ring->header_, why)) {
        why = path + ": " + why;
        return nullptr;
    }
    // A cut during the parse turns the rest of the mapping into zeros, so the header just parsed
    // cannot be relied on.
    if (ring->vanished()) {
        why = path + ": the file was cut short while it was opened";
        return nullptr;
    }
    return ring;
}

// 0 when the path cannot be stat'ed.
uint64_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace framering
