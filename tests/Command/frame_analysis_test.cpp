// Frame analysis (476) as real packets from the simulated camera: the camera
// hands over a frame of its ring by physical address, the service maps it in
// place, runs the face detector on the worker pool and answers the faces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Command/register_camera_handler.h"
#include "Device/AIStatusFixture.h"
#include "kelo_core/Clock.h"
#include "kelo_core/LittleEndian.h"
#include "kelo_core/MiSys.h"
#include "kelo_model/ModelFunctions.h"
#include "sim/CameraModule.h"
#include "sim/Requester.h"
#include "support/CameraRing.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"

namespace {

using devsim::Answer;
using devsim::Request;

// Command id of the frame-analysis requests that frameRequest builds; every request in these tests
// uses it, and the refusals' log lines show the same id.
constexpr int kFrameAnalysisId = 476;
// Registry key of the face detector: tests put their own model function at this key, and TearDown
// puts the built-in one back.
constexpr int kFaceNetwork = 34;
// Base wait for an analysis answer, passed through testsupport::scaledMs before each wait.
constexpr int kAnalysisAnswerMs = 3000;
// The deployed face detector takes 640 x 360 landscape, 360 x 640 portrait.
constexpr uint32_t kFrameW = 640, kFrameH = 360;

// Builds the ground truth that a CameraRing draws and that a faked model passes on. Each face gets
// kind 1, identities counting from 1, and a body box that reaches 0.3 below the face, capped at 1.
// For example, face (0.1, 0.1, 0.2, 0.2) gives body (0.1, 0.1, 0.2, 0.5).
AnnotationRecord facesAt(const std::vector<BoundBox<float>>& boxes) {
    AnnotationRecord truth;
    int identity = 1;
    for (const auto& box : boxes) {
        AnnotatedObject o;
        o.kind = 1;
        o.identity = identity++;
        o.box = BoundBox<float>(box.x0, box.y0, box.x1, std::min(1.0f, box.y1 + 0.3f));
        o.hasFace = true;
        o.face = box;
        truth.objects.push_back(o);
    }
    return truth;
}

// The record of the ring's frame 1, as the camera fills it.
FrameBufferRecord recordOf(const CameraRing& ring, uint16_t width, uint16_t height, uint32_t stride) {
    // Uses buffer type 1 and pixel format 11, the values the service's checks accept; the refused
    // cases try 2 and 10. Both strides are equal. The chroma plane starts right after the luma
    // plane: 360 rows × 640 bytes puts it 230400 bytes after phyAddr[0]. The height is widened to
    // 64 bits before the multiply so that large records cannot wrap.
    FrameBufferRecord r;
    r.bufType = 1;
    r.pixelFormat = 11;
    r.width = width;
    r.height = height;
    r.stride[0] = r.stride[1] = stride;
    r.phyAddr[0] = ring.large_phy();
    r.phyAddr[1] = r.phyAddr[0] + uint64_t{height} * stride;
    return r;
}

// One face of the answer: seven little-endian floats, so 28 bytes each.
struct Entry {
    float x0, y0, x1, y1, score, distance, distanceScore;
};

// Reads only whole 28-byte entries, so trailing bytes are ignored and an empty payload gives no
// entries. Field i of an entry sits at byte offset 4 × i.
std::vector<Entry> entriesOf(const std::string& payload) {
    std::vector<Entry> out;
    for (size_t at = 0; at + 28 <= payload.size(); at += 28) {
        float v[7];
        for (int i = 0; i < 7; ++i) v[i] = le::getF32(payload, at + 4 * i);
        out.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6]});
    }
    return out;
}

class FrameAnalysisTest : public AIStatusTest {
protected:
    void SetUp() override {
        AIStatusTest::SetUp();
        // The first call fixes the static inside builtInFaces to the registry's own detector,
        // before any test replaces it.
        builtInFaces();  // taken before any test puts its own model in place
    }

    // A job may still be running after its answer or refusal, so the test waits until no mapping
    // and no frame in analysis is left. Only then is the built-in model restored for the next
    // test.
    void TearDown() override {
        // Every mapping ends with its job, whatever became of the request.
        EXPECT_TRUE(eventually([] { return misys::live_mappings() == 0 && frames_in_analysis() == 0; }))
            << misys::live_mappings() << " mappings left";
        singleton_ModelRegistry().set(kFaceNetwork, builtInFaces());
    }

    // A function-local static is set once, on the first call. Later calls return that same
    // function even after the registry entry has changed, which lets faked models call through to
    // the real detector.
    static ModelFunction builtInFaces() {
        static const ModelFunction fn = singleton_ModelRegistry().find(kFaceNetwork);
        return fn;
    }

    // Defaults to a request that expects an answer, sent as the camera; the payload is the
    // record's serialized bytes.
    static Request frameRequest(const FrameBufferRecord& r, int pktType = devsim::kSyncCon) {
        Request q;
        q.pktType = pktType;
        q.sender = devsim::kDevCamera;
        q.cmdid = kFrameAnalysisId;
        q.payload = r.serialize();
        return q;
    }

    // On a timeout the failure is recorded and an empty Answer comes back, so the checks that
    // follow fail instead of reading an absent value.
    Answer ask(const Request& r) {
        const auto a = requester.request(r, testsupport::scaledMs(kAnalysisAnswerMs));
        EXPECT_TRUE(a.has_value()) << "no answer to " << r.cmdid;
        return a.value_or(Answer{});
    }

    devsim::Requester requester{h.router()};
};

// The frame of the camera's record is checked before anything is mapped:
// each case spoils one thing of a valid record.
TEST_F(FrameAnalysisTest, BrokenRecordsAreRefusedAndNothingIsMapped) {
    const CameraRing ring(kFrameW, kFrameH);
    const FrameBufferRecord good = recordOf(ring, kFrameW, kFrameH, kFrameW);
    struct Case {
        const char* what;
        std::function<void(FrameBufferRecord&, Request&)> spoil;
        int code;
        std::string log;  // ERROR
    };
    // Wraps a change to the record and serializes it again, so a spoiled field reaches the
    // payload. Cases that cut the payload itself or change the sender skip this step.
    const auto record = [](auto change) {
        return [change](FrameBufferRecord& r, Request& q) {
            change(r);
            q.payload = r.serialize();
        };
    };
    const Case cases[] = {
        {"495 bytes", [](FrameBufferRecord&, Request& q) { q.payload.resize(495); }, 11,
         "payload size invalid."},
        {"no payload", [](FrameBufferRecord&, Request& q) { q.payload.clear(); }, 10, "payload empty."},
        {"not a frame", record([](FrameBufferRecord& r) { r.bufType = 2; }), 11,
         "Check failed: pmi_buf->eBufType == E_MI_SYS_BUFDATA_FRAME  eBufType = 2"},
        {"another pixel format", record([](FrameBufferRecord& r) { r.pixelFormat = 10; }), 11,
         "Check failed: frame.ePixelFormat == E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420  ePixelFormat = 10"},
        {"chroma stride differs", record([](FrameBufferRecord& r) { r.stride[1] = 656; }), 11,
         "Check failed: frame.u32Stride[1] == frame.u32Stride[0]  u32Stride[1]/u32Stride[0]=656/640"},
        {"chroma plane elsewhere", record([](FrameBufferRecord& r) { r.phyAddr[1] += 1; }), 11,
         "Check failed: frame.phyAddr[1] == frame.phyAddr[0] + frame.u16Height * frame.u32Stride[0] "},
        {"width 0", record([](FrameBufferRecord& r) { r.width = 0; }), 11, "Check failed: width >= 1"},
        {"height 0", record([](FrameBufferRecord& r) {
             // Moving the chroma address along with the height keeps the plane-position check
             // passing, so the size check is the one that fails.
             r.height = 0;
             r.phyAddr[1] = r.phyAddr[0];
         }),
         11, "Check failed: width >= 1 && height >= 1"},
        {"width above the stride", record([](FrameBufferRecord& r) { r.width = 642; }), 11,
         "Check failed: width <= stride "},
        {"more than 4 GiB to map", record([](FrameBufferRecord& r) {
             // Width 640 stays below this stride, so the earlier checks pass. By frame_geometry's
             // rule the luma and chroma take 2 × 0xFFFFFFF0 × 3/2 bytes, which is above
             // UINT32_MAX.
             r.stride[0] = r.stride[1] = 0xFFFFFFF0u;
             r.height = 2;
             r.phyAddr[1] = r.phyAddr[0] + 2 * uint64_t{0xFFFFFFF0u};
         }),
         11, "Check failed: phy_capacity <= UINT32_MAX "},
        {"odd width", record([](FrameBufferRecord& r) { r.width = 639; }), 11, "is not even-sized"},
        {"the small image's address",
         [&ring](FrameBufferRecord& r, Request& q) {
             // A well-formed record at the ring's small-image address: every field check passes,
             // the map call fails, and the code is 12 rather than 11.
             r.phyAddr[0] = ring.small_phy();
             r.phyAddr[1] = r.phyAddr[0] + uint64_t{r.height} * r.stride[0];
             q.payload = r.serialize();
         },
         12, "Check failed: success == 0 MI_SYS_Mmap failed: PHY=0x"},
        {"from the app", [](FrameBufferRecord&, Request& q) { q.sender = devsim::kDevApp; }, 12,
         "refused: camera commands are accepted from the camera only."},
    };
    timesource::ManualTime time;
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a log-limit window of its own.
        time.advance(std::chrono::seconds(1));  // a log-limit window of its own
        log.clear();
        FrameBufferRecord r = good;
        Request q = frameRequest(r);
        c.spoil(r, q);
        const Answer a = ask(q);
        // 0x88 is the failed descriptor. Every refusal comes before any mapping, or leaves none
        // behind.
        EXPECT_EQ(a.descriptor, 0x88);
        EXPECT_EQ(a.code, c.code);
        EXPECT_TRUE(a.payload.empty());
        EXPECT_TRUE(log.contains(c.log, google::GLOG_ERROR)) << c.log;
        EXPECT_EQ(misys::live_mappings(), 0u);
    }
    // An acknowledge is no request: logged, not answered.
    log.clear();
    // The same record sent as an acknowledge is only logged. Nothing waits for an answer here, so
    // the log line is polled instead.
    Request ack = frameRequest(good, devsim::kAck);
    ASSERT_TRUE(requester.send(ack).has_value());
    EXPECT_TRUE(eventually([&] { return log.contains("should be request.", google::GLOG_ERROR); }));
}

TEST_F(FrameAnalysisTest, AFrameWithoutFacesIsAnsweredWithAnEmptyPayload) {
    const CameraRing ring(kFrameW, kFrameH);
    const Answer a = ask(frameRequest(recordOf(ring, kFrameW, kFrameH, kFrameW)));
    // Answered with a payload of 0 bytes, which the wire carries as none: a
    // payload block of 0 bytes does not parse, so the descriptor says EMPTY.
    EXPECT_EQ(a.descriptor, 0x08);
    EXPECT_EQ(a.code, 0);
    EXPECT_TRUE(a.payload.empty());
}

// The faces the detector finds in the camera's frame, each with its distance:
// 16.327 x 0.1^-1.007 for a face of 0.1 x 0.1.
TEST_F(FrameAnalysisTest, FacesAreAnsweredWithTheirDistances) {
    struct Case {
        const char* what;
        uint32_t width, height;
        std::vector<BoundBox<float>> faces;
    };
    const Case cases[] = {
        {"one face, landscape", kFrameW, kFrameH, {BoundBox<float>(0.1f, 0.1f, 0.2f, 0.2f)}},
        {"two faces",
         kFrameW,
         kFrameH,
         {BoundBox<float>(0.1f, 0.1f, 0.2f, 0.2f), BoundBox<float>(0.6f, 0.3f, 0.65f, 0.4f)}},
        {"portrait", kFrameH, kFrameW, {BoundBox<float>(0.4f, 0.5f, 0.6f, 0.6f)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The ring's frame shows the given faces, so the real detector runs on drawn content.
        const CameraRing ring(c.width, c.height, facesAt(c.faces));
        const Answer a = ask(frameRequest(recordOf(ring, c.width, c.height, c.width)));
        // 0x28 goes with an answer that has a payload: 28 bytes per face found.
        EXPECT_EQ(a.descriptor, 0x28);
        ASSERT_EQ(a.payload.size(), 28 * c.faces.size());
        const auto entries = entriesOf(a.payload);
        for (size_t i = 0; i < c.faces.size(); ++i) {
            // The detector's boxes, in any order.
            bool found = false;
            // Entries are matched to expected faces by their top-left corner within 0.01, because
            // the answer's order is not fixed.
            for (const Entry& e : entries) {
                if (std::abs(e.x0 - c.faces[i].x0) > 0.01f || std::abs(e.y0 - c.faces[i].y0) > 0.01f)
                    continue;
                found = true;
                EXPECT_NEAR(e.x1, c.faces[i].x1, 0.01f);
                EXPECT_NEAR(e.y1, c.faces[i].y1, 0.01f);
                EXPECT_GT(e.score, 0.5f);
                // The side is the geometric mean of the box's width and height. For 0.05 × 0.1 it
                // is about 0.0707.
                const float side = std::sqrt((e.x1 - e.x0) * (e.y1 - e.y0));
                EXPECT_NEAR(e.distance, 16.327 * std::pow(side, -1.007), 0.01);
                EXPECT_FLOAT_EQ(e.distanceScore, 1.0f);
            }
            EXPECT_TRUE(found) << "face " << i;
        }
    }
}

TEST_F(FrameAnalysisTest, TheAnswerEntryOfAFaceFromTheModel) {
    // A model that reports one face at (0.1, 0.1, 0.2, 0.2) of the frame,
    // whatever the frame shows.
    singleton_ModelRegistry().set(kFaceNetwork, [](const ModelCall& call) {
        // Only the truth is replaced, so the built-in detector's own code still produces the
        // answer.
        ModelCall faked = call;
        // The y values are scaled by 0.5625, which is 360/640. The test still expects the answer
        // at 0.1 to 0.2 on both axes.
        faked.truth = facesAt({BoundBox<float>(0.1f, 0.1f * 0.5625f, 0.2f, 0.2f * 0.5625f)});
        builtInFaces()(faked);
    });
    const CameraRing ring(kFrameW, kFrameH);
    const Answer a = ask(frameRequest(recordOf(ring, kFrameW, kFrameH, kFrameW)));
    ASSERT_EQ(a.payload.size(), 28u);
    const Entry e = entriesOf(a.payload)[0];
    EXPECT_NEAR(e.x0, 0.1f, 0.005f);
    EXPECT_NEAR(e.y0, 0.1f, 0.005f);
    EXPECT_NEAR(e.x1, 0.2f, 0.005f);
    EXPECT_NEAR(e.y1, 0.2f, 0.005f);
    // With side 0.1, 16.327 × 0.1^-1.007 ≈ 16.327 × 10.16 ≈ 165.9.
    EXPECT_NEAR(e.distance, 165.92f, 1.0f);
    EXPECT_FLOAT_EQ(e.distanceScore, 1.0f);
}

// A request that asks for no answer is analysed all the same, and its
// mapping ends with the job.
TEST_F(FrameAnalysisTest, ANonRequestIsAnalysedAndUnmappedWithoutAnswer) {
    // Atomic because the model runs on a worker-pool thread while the test thread polls it.
    std::atomic<int> runs{0};
    singleton_ModelRegistry().set(kFaceNetwork, [&runs](const ModelCall& call) {
        builtInFaces()(call);
        ++runs;
    });
    const CameraRing ring(kFrameW, kFrameH, facesAt({BoundBox<float>(0.4f, 0.3f, 0.5f, 0.45f)}));
    const auto sent = requester.send(frameRequest(recordOf(ring, kFrameW, kFrameH, kFrameW), devsim::kNon));
    ASSERT_TRUE(sent.has_value());
    EXPECT_TRUE(eventually([&] { return runs.load() == 1; }));
    EXPECT_TRUE(eventually([] { return misys::live_mappings() == 0 && frames_in_analysis() == 0; }));
    // No answer may come for 100 ms, even though the model has run.
    EXPECT_TRUE(staysFalse([&] { return requester.wait(*sent, 0).has_value(); }, 100));
}

// A frame the face detector cannot take (the camera's full 1920 x 1080) is
// mapped, refused by its job with code 12, and unmapped.
TEST_F(FrameAnalysisTest, AFrameTheDetectorCannotTakeIsRefused) {
    // The record is well formed (even width, equal strides), so it gets past the checks and is
    // mapped. The job then refuses it.
    const CameraRing ring(1920, 1080);
    timesource::ManualTime time;
    LogCapture log;
    const Answer a = ask(frameRequest(recordOf(ring, 1920, 1080, 1920)));
    EXPECT_EQ(a.code, 12);
    EXPECT_TRUE(log.contains("refused: frame does not fit the face detector.", google::GLOG_ERROR));
}

// Each analysis holds a mapping: the ninth at once is refused with code 12.
TEST_F(FrameAnalysisTest, AtMostEightFramesAreInAnalysis) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    // Every model call blocks until release is set, which keeps the first requests' jobs, and
    // their mappings, alive.
    singleton_ModelRegistry().set(kFaceNetwork, [&](const ModelCall& call) {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return release; });
        builtInFaces()(call);
    });
    const CameraRing ring(kFrameW, kFrameH);
    const FrameBufferRecord r = recordOf(ring, kFrameW, kFrameH, kFrameW);
    std::vector<devsim::Requester::Sent> held;
    for (int i = 0; i < kMaxFramesInFlight; ++i) {
        const auto sent = requester.send(frameRequest(r));
        ASSERT_TRUE(sent.has_value());
        held.push_back(*sent);
    }
    // Waiting until all held frames count as in analysis makes the next request meet a full limit
    // instead of racing the earlier ones.
    ASSERT_TRUE(eventually([] { return frames_in_analysis() == kMaxFramesInFlight; }));
    timesource::ManualTime time;
    LogCapture log;
    const Answer refused = ask(frameRequest(r));
    EXPECT_EQ(refused.code, 12);
    EXPECT_TRUE(log.contains("refused: too many frames in analysis.", google::GLOG_ERROR));
    // The refused request mapped nothing: only the held frames' mappings are live.
    EXPECT_EQ(misys::live_mappings(), static_cast<size_t>(kMaxFramesInFlight));
    {
        // release is set under the model's mutex, so no waiting call can miss it before notify_all
        // wakes them all.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    for (const auto& sent : held) {
        const auto a = requester.wait(sent, testsupport::scaledMs(kAnalysisAnswerMs));
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->code, 0);
    }
}

// rows is height × 3/2 rounded down (luma plus 4:2:0 chroma), and phyCapacity is height × stride ×
// 3/2. capacity is rows × stride, so for an odd height it falls short: 1081 gives 1621 rows,
// 3112320 bytes addressed against 3113280 mapped. The last case needs 64-bit products.
TEST(FrameGeometry, RowsBytesMappedAndBytesAddressed) {
    struct Case {
        uint32_t height, stride;
        uint64_t rows, phyCapacity, capacity;
    };
    const Case cases[] = {
        {1080, 1920, 1620, 3110400, 3110400},
        {360, 640, 540, 345600, 345600},
        {1081, 1920, 1621, 3113280, 3112320},  // odd: never addresses more than it maps
        {1, 4, 1, 6, 4},
        {65535, 0xFFFFFFFFu, 98302, (uint64_t{0xFFFFFFFFu} * 65535 * 3) / 2, uint64_t{0xFFFFFFFFu} * 98302},
    };
    for (const Case& c : cases) {
        const FrameGeometry g = frame_geometry(c.height, c.stride);
        EXPECT_EQ(g.rows, c.rows) << c.height;
        EXPECT_EQ(g.phyCapacity, c.phyCapacity) << c.height;
        EXPECT_EQ(g.capacity, c.capacity) << c.height;
        EXPECT_LE(g.capacity, g.phyCapacity);
    }
}

// The simulated camera's record is the one the service reads.
TEST(FrameBufferRecordWire, TheCamerasRecordReadsBack) {
    // Uses a stride of 656 against a width of 640, so the two fields cannot be confused. The
    // record serializes back to the simulator's exact bytes, and 495 bytes do not parse.
    FrameBufferRecord r;
    ASSERT_TRUE(
        FrameBufferRecord::parse(devsim::CameraModule::frameRecord(0x100002040ull, 640, 360, 656), r));
    EXPECT_EQ(r.bufType, 1u);
    EXPECT_EQ(r.pixelFormat, 11u);
    EXPECT_EQ(r.width, 640);
    EXPECT_EQ(r.height, 360);
    EXPECT_EQ(r.phyAddr[0], 0x100002040ull);
    EXPECT_EQ(r.phyAddr[1], 0x100002040ull + 360u * 656u);
    EXPECT_EQ(r.stride[0], 656u);
    EXPECT_EQ(r.stride[1], 656u);
    EXPECT_EQ(r.serialize(), devsim::CameraModule::frameRecord(0x100002040ull, 640, 360, 656));
    EXPECT_FALSE(FrameBufferRecord::parse(std::string(495, '\0'), r));
}

}  // namespace
