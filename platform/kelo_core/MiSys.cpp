#include "kelo_core/MiSys.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kelo_core/IpcPath.h"
#include "kelo_util/FrameRing.h"

namespace {

// The ring's physical addresses span its file; no ring comes near this.
constexpr uint64_t kPhysicalSpan = uint64_t{1} << 40;

struct Mapping {
    MI_U32 size = 0;
    std::shared_ptr<framering::RingFile> ring;  // kept open while mapped
    AnnotationRecord annotations;
};

// Which file lies at the path: a removed ring's inode number may come back
// with the next ring, its change time does not.
struct FileIdentity {
    uint64_t inode = 0;
    int64_t changedNs = 0;
    bool operator==(const FileIdentity& o) const { return inode == o.inode && changedNs == o.changedNs; }
};

struct MiSysState {
    std::mutex mutex;
    std::shared_ptr<framering::RingFile> ring;
    FileIdentity identity;  // of the file `ring` opened
    // One address may be mapped more than once, as with the real module.
    std::multimap<const void*, Mapping> mappings;
};

MiSysState& miSysState() {
    static MiSysState* state = new MiSysState;  // outlives every static blob
    return *state;
}

FileIdentity identityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<uint64_t>(st.st_ino), int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

// The ring now at its path, opened afresh when the camera made a new one.
std::shared_ptr<framering::RingFile> currentRing(MiSysState& state) {
    const std::string path = ipc_dir() + "/" + framering::kFileName;
    const FileIdentity identity = identityOf(path);
    if (identity.inode == 0) return nullptr;
    if (state.ring && state.identity == identity && !state.ring->vanished()) return state.ring;
    std::string why;
    uint64_t opened = 0;
    state.ring = framering::RingFile::open(path, why, &opened);
    // Replaced between the look and the opening: looked at again next time.
    state.identity = opened == identity.inode ? identity : FileIdentity{};
    return state.ring;
}

// The ring offset of [phy, phy + size) when it lies wholly inside the large
// image of one slot, with that slot's annotations.
bool largeImageRange(const framering::RingFile& ring, MI_PHY phy, MI_U32 size, size_t& offset,
                     AnnotationRecord& annotations) {
    if (phy < framering::kPhysicalBase || phy - framering::kPhysicalBase >= kPhysicalSpan) return false;
    const uint64_t begin = phy - framering::kPhysicalBase;
    const uint64_t end = begin + size;
    const framering::RingHeader& header = ring.header();
    if (begin < framering::kHeaderSize || end > ring.size()) return false;
    const uint64_t slotIndex = (begin - framering::kHeaderSize) / header.slotSize;
    if (slotIndex >= header.slotCount) return false;
    const uint64_t slotStart = framering::kHeaderSize + slotIndex * header.slotSize;
    const uint8_t* slot = ring.data() + slotStart;
    framering::SlotInfo info;
    std::string why;
    if (framering::load_acquire(slot + framering::kOffSequence) == 0) return false;  // being written
    if (!framering::parse_frame_slot(slot, header.slotSize, info, why) || ring.vanished()) return false;
    const uint64_t imageBegin = slotStart + info.largeOffset;
    if (begin < imageBegin || end > imageBegin + info.large.bytes()) return false;
    offset = static_cast<size_t>(begin);
    annotations = std::move(info.annotations);
    return true;
}

}  // namespace

MI_S32 MI_SYS_Mmap(MI_PHY phyAddr, MI_U32 size, void** virtualAddress, MI_BOOL) {
    if (size == 0 || !virtualAddress) return MI_ERR_SYS_ILLEGAL_PARAM;
    MiSysState& state = miSysState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto ring = currentRing(state);
    if (!ring) return MI_ERR_SYS_NOT_PERM;
    size_t offset = 0;
    Mapping mapping;
    if (!largeImageRange(*ring, phyAddr, size, offset, mapping.annotations)) return MI_ERR_SYS_ILLEGAL_PARAM;
    mapping.size = size;
    mapping.ring = ring;
    void* at = ring->data() + offset;
    state.mappings.emplace(at, std::move(mapping));
    *virtualAddress = at;
    return MI_SUCCESS;
}

MI_S32 MI_SYS_Munmap(void* virtualAddress, MI_U32 size) {
    std::shared_ptr<framering::RingFile> released;  // closed outside the lock
    MiSysState& state = miSysState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto range = state.mappings.equal_range(virtualAddress);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.size != size) continue;
        released = std::move(it->second.ring);
        state.mappings.erase(it);
        return MI_SUCCESS;
    }
    return MI_ERR_SYS_ILLEGAL_PARAM;
}

namespace misys {

AnnotationRecord mapped_annotations(const void* virtualAddress) {
    MiSysState& state = miSysState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const auto it = state.mappings.find(virtualAddress);
    return it == state.mappings.end() ? AnnotationRecord() : it->second.annotations;
}

size_t live_mappings() {
    MiSysState& state = miSysState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.mappings.size();
}

}  // namespace misys
