// vordad on the bundled configuration beside the device simulator's video
// in lock-step: frames pass through every pipeline (in lock-step the camera
// sends the next frame only once all of them are idle again), and a
// subscriber of the debug overlay sees one record for every frame.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "Proto/DataShared.pb.h"
#include "main/VordadFixture.h"

namespace {

constexpr int kFrames = 30;

class OverlayEndToEnd : public VordadTest {};

TEST_F(OverlayEndToEnd, SubscriberSeesEveryFrameOfEveryPipeline) {
    const auto devsim = std::make_unique<ChildProcess>(
        DEVSIM_PATH, std::vector<std::string>{"--dir=" + dir.path(), "--video", "--lock-step"},
        std::map<std::string, std::string>{{"VORDA_IPC_DIR", dir.path()}}, dir.path() + "/devsim.txt");
    zmq::context_t ctx;
    zmq::socket_t sub(ctx, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, "");
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvtimeo, testsupport::scaledMs(kStartMs));
    // The service binds the overlay address; the subscriber may connect first.
    sub.connect("ipc://" + dir.path() + "/ai_display");
    const auto vordad = start(makeBinaryRoot());

    std::vector<int64_t> frames;
    while (static_cast<int>(frames.size()) < kFrames) {
        zmq::message_t m;
        ASSERT_TRUE(sub.recv(m)) << "no overlay record after " << frames.size() << " frames\n"
                                 << vordad->output();
        datashared::DisplayInfo info;
        ASSERT_TRUE(info.ParseFromArray(m.data(), static_cast<int>(m.size())));
        ASSERT_EQ(info.valid_roi_size(), 4);
        frames.push_back(info.frame_id());
    }
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[i - 1] + 1) << i;
    const std::string out = vordad->output();
    for (const char* pipe :
         {"PipeClassD", "PipeTracker", "PipePartD", "PipeAutoFraming", "PipeHP", "PipeMisc"}) {
        EXPECT_NE(out.find(std::string("TaskPipeline ctor: ") + pipe), std::string::npos) << pipe;
    }
    EXPECT_EQ(out.find("cannot fetch_byunion"), std::string::npos);
    EXPECT_EQ(out.find("a task failed"), std::string::npos);
}

}  // namespace
