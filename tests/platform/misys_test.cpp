// The camera SDK's mapping of frame buffers by physical address, over the
// frame ring the camera shares, and the byte blobs that unmap what they map.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <type_traits>

#include "kelo_core/BlobGeneral.h"
#include "kelo_core/ImageYuv420sp.h"
#include "kelo_core/MiSys.h"
#include "kelo_core/Mmz.h"
#include "support/CameraRing.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Each test has an IPC directory of its own, where the camera's ring lies.
class MiSysTest : public ::testing::Test {
protected:
    // The variable is overwritten for each test, so every CameraRing and MI_SYS call in it looks
    // only in that test's fresh directory; NothingIsMappedWithoutARing relies on that directory
    // being empty.
    void SetUp() override { ::setenv("VORDA_IPC_DIR", dir.path().c_str(), 1); }
    // Each test must unmap what it mapped before it ends, either directly or by dropping the blobs
    // that own their mappings, or this check fails.
    void TearDown() override { EXPECT_EQ(misys::live_mappings(), 0u) << "a mapping outlived its test"; }

    // A member, so the directory lasts for the whole test, through TearDown.
    TempDir dir;
};

// One object, identity 4, with a body box and a face box; it is handed to CameraRing and expected
// back through a mapping.
AnnotationRecord onePerson() {
    AnnotatedObject o;
    o.kind = 1;
    o.identity = 4;
    o.box = BoundBox<float>(0.3f, 0.2f, 0.5f, 0.9f);
    o.hasFace = true;
    o.face = BoundBox<float>(0.35f, 0.2f, 0.45f, 0.35f);
    AnnotationRecord truth;
    truth.objects.push_back(o);
    return truth;
}

TEST_F(MiSysTest, OnlyRangesWhollyInsideALargeImageAreMapped) {
    const CameraRing ring(64, 36, onePerson());
    const uint64_t large = ring.large_phy();
    const uint32_t bytes = static_cast<uint32_t>(ring.large_bytes());
    const uint64_t slotStart = large - framering::kSlotHeaderSize;
    struct Case {
        const char* what;
        uint64_t phy;
        uint32_t size;
        bool mapped;
    };
    // A range is mapped only when it is non-empty and lies wholly within [large, large + bytes).
    // The last byte alone fits, while bytes + 1 from large, or 2 bytes from large - 1, each cross
    // an edge by one. The slot header, the small image, the next slot at the same offset and every
    // address outside camera memory are refused.
    const Case cases[] = {
        {"the whole large image", large, bytes, true},
        {"its luma plane", large, 64 * 36, true},
        {"a part inside it", large + 100, 200, true},
        {"its last byte", large + bytes - 1, 1, true},
        {"size 0", large, 0, false},
        {"one byte past its end", large, bytes + 1, false},
        {"starting one byte before it", large - 1, 2, false},
        {"the slot's header", slotStart, 16, false},
        {"the small image", ring.small_phy(), 6, false},
        {"the ring's header", framering::kPhysicalBase, 8, false},
        {"a slot never written", large + ring.file().header().slotSize, 16, false},
        {"below camera memory", framering::kPhysicalBase - 64, 16, false},
        {"the memory registry's own blocks", 0x2'0000'0000ull, 16, false},
        {"address 0", 0, 16, false},
        {"far beyond the ring", framering::kPhysicalBase + (uint64_t{1} << 39), 16, false},
        {"the end of the address space", UINT64_MAX - 8, 16, false},
    };
    for (const Case& c : cases) {
        void* at = nullptr;
        const MI_S32 ret = MI_SYS_Mmap(c.phy, c.size, &at, true);
        EXPECT_EQ(ret == MI_SUCCESS, c.mapped) << c.what;
        // A refused range leaves nothing to unmap, so the write-through check is skipped.
        if (ret != MI_SUCCESS) continue;
        // The ring's own bytes: what the camera writes there is read here.
        uint8_t* camera = ring.large_image() + (c.phy - large);
        *camera = static_cast<uint8_t>(*camera + 1);
        // The byte was bumped after the mapping was made, so a copy taken at map time would still
        // hold the old value and fail here.
        EXPECT_EQ(*static_cast<uint8_t*>(at), *camera) << c.what;
        // Unmapping with the same address and size as the mapping brings live_mappings back to
        // zero for TearDown.
        EXPECT_EQ(MI_SYS_Munmap(at, c.size), MI_SUCCESS) << c.what;
    }
}

TEST_F(MiSysTest, NothingIsMappedWithoutARing) {
    void* at = nullptr;
    // The ring directory is empty here, so even an address inside camera memory has no file behind
    // it, and the failed call must leave no mapping counted.
    EXPECT_NE(MI_SYS_Mmap(framering::kPhysicalBase + 4096, 16, &at, true), MI_SUCCESS);
    EXPECT_EQ(misys::live_mappings(), 0u);
}

TEST_F(MiSysTest, TheMappingIsTheFileAndCarriesTheSlotsTruth) {
    const CameraRing ring(64, 36, onePerson());
    void* at = nullptr;
    ASSERT_EQ(MI_SYS_Mmap(ring.large_phy(), static_cast<uint32_t>(ring.large_bytes()), &at, true),
              MI_SUCCESS);
    ring.large_image()[10] = 0x5a;  // the camera writes; the service sees it
    EXPECT_EQ(static_cast<uint8_t*>(at)[10], 0x5a);
    // The annotations come from the slot whose large image the mapping starts at: identity 4 and
    // the face box of onePerson.
    const AnnotationRecord truth = misys::mapped_annotations(at);
    ASSERT_EQ(truth.objects.size(), 1u);
    EXPECT_EQ(truth.objects[0].identity, 4);
    EXPECT_EQ(truth.objects[0].face, onePerson().objects[0].face);
    // An address one byte into the mapping is not a mapping start, and the test expects an empty
    // record rather than the slot's.
    EXPECT_TRUE(misys::mapped_annotations(static_cast<uint8_t*>(at) + 1).empty());
    EXPECT_EQ(MI_SYS_Munmap(at, static_cast<uint32_t>(ring.large_bytes())), MI_SUCCESS);
}

TEST_F(MiSysTest, UnmappingTakesOnlyWhatWasMappedOnce) {
    const CameraRing ring(64, 36);
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(MI_SYS_Mmap(ring.large_phy(), 128, &first, true), MI_SUCCESS);
    ASSERT_EQ(MI_SYS_Mmap(ring.large_phy(), 128, &second, true), MI_SUCCESS);  // the same frame twice
    // Two mappings of the same range are counted separately, and each needs its own unmap.
    EXPECT_EQ(misys::live_mappings(), 2u);
    // Munmap must get the exact address and size of one live mapping. A wrong size, an offset
    // address or null is refused and leaves both mappings counted.
    EXPECT_NE(MI_SYS_Munmap(first, 64), MI_SUCCESS) << "another size";
    EXPECT_NE(MI_SYS_Munmap(static_cast<uint8_t*>(first) + 1, 128), MI_SUCCESS) << "another address";
    EXPECT_NE(MI_SYS_Munmap(nullptr, 128), MI_SUCCESS);
    EXPECT_EQ(MI_SYS_Munmap(first, 128), MI_SUCCESS);
    EXPECT_EQ(MI_SYS_Munmap(second, 128), MI_SUCCESS);
    EXPECT_NE(MI_SYS_Munmap(first, 128), MI_SUCCESS) << "already unmapped";
}

TEST_F(MiSysTest, AMappingOutlivesTheRingBeingMadeAfresh) {
    // The fill bytes 0x11 and 0x22 let the test tell the first ring's frame from its successor's.
    auto ring = std::make_unique<CameraRing>(64, 36, AnnotationRecord{}, 0, 0x11);
    void* at = nullptr;
    ASSERT_EQ(MI_SYS_Mmap(ring->large_phy(), 64, &at, true), MI_SUCCESS);
    ring.reset();  // the camera removes its ring and makes another
    const CameraRing next(64, 36, AnnotationRecord{}, 0, 0x22);
    EXPECT_EQ(static_cast<uint8_t*>(at)[0], 0x11) << "the old mapping still reads the old file";
    void* fresh = nullptr;
    // A new mapping made after the ring is made again reads the new file.
    ASSERT_EQ(MI_SYS_Mmap(next.large_phy(), 64, &fresh, true), MI_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t*>(fresh)[0], 0x22);
    EXPECT_EQ(MI_SYS_Munmap(fresh, 64), MI_SUCCESS);
    // The stale mapping is still counted and unmaps normally even though its ring is gone.
    EXPECT_EQ(MI_SYS_Munmap(at, 64), MI_SUCCESS);
}

// ---- blobs ----

static_assert(!std::is_copy_constructible_v<BlobLine<unsigned char>>);
// Copying is rejected at compile time. A blob may own a mapping that it releases when destroyed,
// and a copy would share that one mapping.
static_assert(!std::is_copy_assignable_v<BlobPlane<unsigned char>>);

// Points `plane` at `bytes` with this shape; the plane does not own them.
void viewAsPlanes(BlobPlane<unsigned char>& plane, unsigned char* bytes, int highDimHS, int height,
                  int highDimS, int stride, int width) {
    plane.data = bytes;
    plane.highDimHS = highDimHS;
    plane.height = height;
    plane.highDimS = highDimS;
    plane.stride = stride;
    plane.width = width;
}

TEST(BytePlanePrint, ShowsTheShapeAndEachRowSplitAtTheWidth) {
    unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x01};
    BlobPlane<unsigned char> plane;
    // The header line lists the shape. Each row then prints its first width bytes, a bar, the rest
    // up to stride, and each plane ends with a dashed line; with stride 4 and width 2 the row
    // reads 0x0A 0xFF | 0x00 0x01.
    viewAsPlanes(plane, bytes, 1, 1, 1, 4, 2);
    EXPECT_EQ(plane.print(1),
              "highDimHS = 1, height = 1, stride = 4, width = 2\n0x0A 0xFF | 0x00 0x01 \n------ ------\n");
    // print(0) stops after the header line.
    EXPECT_EQ(plane.print(0), "highDimHS = 1, height = 1, stride = 4, width = 2\n");
    const BlobLine<unsigned char>& line = plane;
    EXPECT_EQ(line.print(1), plane.print(1)) << "print is virtual";
    plane.highDimHS = 0;
    EXPECT_EQ(plane.print(1), "highDimHS = 0, height = 1, stride = 4, width = 2\n") << "no planes, no rows";
}

TEST(BytePlanePrint, TwoPlanesFollowOneAnother) {
    unsigned char bytes[] = {1, 2, 3, 4};
    BlobPlane<unsigned char> plane;
    // Two planes of one row each, with width equal to stride. Bytes 1 and 2 form the first plane
    // and 3 and 4 the second, nothing follows the bar, and each plane gets its own dashed line.
    viewAsPlanes(plane, bytes, 2, 1, 2, 2, 2);
    EXPECT_EQ(
        plane.print(1),
        "highDimHS = 2, height = 1, stride = 2, width = 2\n0x01 0x02 | \n------ ------\n0x03 0x04 | \n------ "
        "------\n");
}

TEST(ByteLinePrint, ShowsItsRowsWithoutSeparator) {
    unsigned char bytes[] = {0xAB, 0x0C, 0x7F, 0x80};
    BlobLine<unsigned char> line;
    line.data = bytes;
    line.highDimS = 2;
    line.stride = 2;
    line.width = 1;
    // A line has no height field. Its header lists highDimS, stride and width, it prints highDimS
    // rows of stride bytes without dashed separators, and with width 1 each row splits after its
    // first byte.
    EXPECT_EQ(line.print(1), "highDimS = 2, stride = 2, width = 1\n0xAB | 0x0C \n0x7F | 0x80 \n");
}

TEST_F(MiSysTest, ABlobUnmapsWhatItOwnsWhenItGoes) {
    const CameraRing ring(64, 36);
    {
        // The capacity of 64 is both what is mapped here and what the blob's destructor must
        // unmap.
        auto blob = std::make_shared<BlobPlane<unsigned char>>(ring.large_phy(), 64, 64, 1, 64, 64);
        void* at = nullptr;
        ASSERT_EQ(MI_SYS_Mmap(blob->phyAddr, blob->phy_capacity, &at, true), MI_SUCCESS);
        blob->data = static_cast<unsigned char*>(at);
        // Setting ownsMapping hands the mapping to the blob. The end of the scope destroys the
        // last shared_ptr and the mapping with it, as the count of 0 after the braces shows.
        blob->ownsMapping = true;
        EXPECT_EQ(misys::live_mappings(), 1u);
    }
    EXPECT_EQ(misys::live_mappings(), 0u);
    // One that does not own its memory leaves it alone.
    unsigned char bytes[4] = {};
    LogCapture log;
    {
        // ownsMapping is left unset, so leaving the scope must not attempt to unmap the stack
        // bytes; a failed attempt would log the line checked below.
        BlobLine<unsigned char> borrowed(0, 4, 4, 1, 4, 4);
        borrowed.data = bytes;
    }
    EXPECT_FALSE(log.contains("MI_SYS_Munmap failed"));
}

TEST_F(MiSysTest, AFailedUnmappingIsAnErrorLineNotAnEnd) {
    LogCapture log;
    unsigned char bytes[8] = {};
    {
        // No mapping was made at kPhysicalBase, so the destructor's unmap fails. Per the expected
        // log, it reports the data pointer and capacity at ERROR level, and the test goes on.
        BlobPlane<unsigned char> blob(framering::kPhysicalBase, 8, 8, 1, 8, 8);
        blob.data = bytes;
        blob.ownsMapping = true;  // claims a mapping the module never made
    }
    const auto lines =
        log.find("Check failed: success == 0 MI_SYS_Munmap failed. data=0x", google::GLOG_ERROR);
    ASSERT_EQ(lines.size(), 1u);
    // Exactly one line is expected, and it carries the capacity the blob was built with, 8.
    EXPECT_NE(lines[0].find(", capacity=8"), std::string::npos) << lines[0];
}

// ---- an image over a mapped frame ----

TEST_F(MiSysTest, AnImageOverAMappedFrameReadsTheRingInPlace) {
    const CameraRing ring(64, 36, onePerson());
    // The capacity is 64 * 54 = 3456 bytes: 36 luma rows of 64 and, below them, 18 interleaved
    // chroma rows of 64, the YUV 4:2:0 semi-planar layout of a 64 x 36 frame.
    auto blob = std::make_shared<BlobPlane<unsigned char>>(ring.large_phy(), 64 * 54, 64 * 54, 54, 64, 64);
    void* at = nullptr;
    ASSERT_EQ(MI_SYS_Mmap(blob->phyAddr, blob->phy_capacity, &at, true), MI_SUCCESS);
    blob->data = static_cast<unsigned char*>(at);
    blob->ownsMapping = true;
    // One plane of 54 rows is the shape frame_fits checks before an image is built over the blob.
    blob->highDimHS = 1;
    blob->height = 54;
    ASSERT_TRUE(ImageYuv420sp::frame_fits(*blob));
    // The image keeps its own shared_ptr to the blob, so resetting the test's copy below leaves
    // the mapping alive and counted.
    auto image = std::make_shared<ImageYuv420sp>(blob, nullptr);
    blob.reset();
    EXPECT_EQ(image->width(), 64);
    // A height of 36 follows from 54 rows: 36 rows of luma plus 36 / 2 rows of chroma.
    EXPECT_EQ(image->height(), 36);
    EXPECT_EQ(image->phy_addr(), ring.large_phy());
    ring.large_image()[64 * 36] = 0x3c;  // no copy: the camera's write shows
    // Chroma starts 64 * 36 = 2304 bytes past the frame's physical address and spans 64 * 18 =
    // 1152 bytes. Resolving that range yields the image's chroma pointer, so the memory registry
    // and the image agree.
    EXPECT_EQ(mmz::resolve_phy(image->phy_addr() + 64 * 36, 64 * 18, "chroma"), image->chroma());
    EXPECT_EQ(image->chroma()[0], 0x3c);
    ASSERT_EQ(image->annotations().objects.size(), 1u);
    EXPECT_EQ(image->annotations().objects[0].identity, 4);
    // A second image of the same frame at once: both resolve.
    auto twin = std::make_shared<BlobPlane<unsigned char>>(ring.large_phy(), 64 * 54, 64 * 54, 54, 64, 64);
    ASSERT_EQ(MI_SYS_Mmap(twin->phyAddr, twin->phy_capacity, &at, true), MI_SUCCESS);
    twin->data = static_cast<unsigned char*>(at);
    twin->ownsMapping = true;
    twin->highDimHS = 1;
    twin->height = 54;
    auto second = std::make_shared<ImageYuv420sp>(twin, nullptr);
    twin.reset();
    image.reset();
    // Dropping the first image unmaps only its own blob. The twin's mapping of the same frame
    // remains, so exactly one mapping is live.
    EXPECT_EQ(misys::live_mappings(), 1u);
    EXPECT_EQ(mmz::resolve_phy(second->phy_addr(), second->size_bytes(), "frame"), second->luma());
    // Releasing the last image unmaps the twin as well, before TearDown counts.
    second.reset();
}

TEST(FrameFits, OnlyMappedEvenPicturesWithinTheirRowsMakeImages) {
    unsigned char bytes[64 * 54] = {};
    struct Case {
        const char* what;
        int rows, stride, width;
        uint32_t capacity;
        bool fits;
    };
    // Each case breaks one rule: width and height must be even, width must not exceed stride, rows
    // * stride must fit in the capacity, and there must be rows. For example, 54 rows of 64 need
    // exactly 3456 bytes, so a capacity of 64 * 53 is one row short.
    const Case cases[] = {
        {"64 x 36", 54, 64, 64, 64 * 54, true},
        {"odd width", 54, 64, 63, 64 * 54, false},
        {"odd height (rows of 35)", 52, 64, 64, 64 * 52, false},
        {"width above the stride", 54, 32, 64, 64 * 54, false},
        {"rows beyond the capacity", 54, 64, 64, 64 * 53, false},
        {"no rows", 0, 64, 64, 64 * 54, false},
    };
    for (const Case& c : cases) {
        BlobPlane<unsigned char> plane(0, c.capacity, c.capacity, c.rows, c.stride, c.width);
        plane.data = bytes;
        EXPECT_EQ(ImageYuv420sp::frame_fits(plane), c.fits) << c.what;
    }
    // data is never set here, so the plane has no mapping behind it.
    BlobPlane<unsigned char> unmapped(0, 64 * 54, 64 * 54, 54, 64, 64);
    EXPECT_FALSE(ImageYuv420sp::frame_fits(unmapped)) << "not mapped";
}

}  // namespace
