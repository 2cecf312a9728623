/*
 * Checks that Camera::send_crop_info publishes on the crop channel's IPC endpoint a message that a
 * nanomsg subscriber can read. The message is 18 bytes: a zero byte, the on/off flag byte, then
 * the box's four floats at offsets 2, 6, 10 and 14. Subscriber owns one SUB socket for the test,
 * and floatAt reads each float back out of the received bytes.
 */
#include <gtest/gtest.h>
#include <nanomsg/nn.h>
#include <nanomsg/pubsub.h>

#include <cstring>
#include <string>

#include "CameraHarness.h"
#include "Device/Camera.h"
#include "kelo_core/IpcPath.h"

namespace {

// A subscriber on the crop channel, as the camera process would hold it.
class Subscriber {
public:
    Subscriber() : sock_(nn_socket(AF_SP, NN_SUB)) {
        // An empty prefix subscribes to every message; a SUB socket with no subscription receives
        // nothing.
        nn_setsockopt(sock_, NN_SUB, NN_SUB_SUBSCRIBE, "", 0);
        const int timeoutMs = 100;
        nn_setsockopt(sock_, NN_SOL_SOCKET, NN_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    }
    ~Subscriber() { nn_close(sock_); }
    // Copying is deleted because two copies would both close the same socket in their destructors.
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    bool connect(const std::string& endpoint) { return nn_connect(sock_, endpoint.c_str()) >= 0; }

    // One message, or empty after the receive time-out.
    std::string receive() {
        char* msg = nullptr;
        // NN_MSG lets nanomsg allocate the buffer; its bytes are copied into out and the buffer is
        // then freed with nn_freemsg.
        const int n = nn_recv(sock_, &msg, NN_MSG, 0);
        if (n < 0) return "";
        std::string out(msg, static_cast<size_t>(n));
        nn_freemsg(msg);
        return out;
    }

private:
    int sock_;
};

float floatAt(const std::string& msg, size_t at) {
    float v = 0;
    // memcpy reads the four bytes in host order, whatever their alignment inside the string.
    std::memcpy(&v, msg.data() + at, sizeof v);
    return v;
}

TEST(CropChannel, SubscriberReceives18ByteMessage) {
    Camera* cam = CameraHarness::get().camera();
    const std::string endpoint = ipc_endpoint(Camera::kCropChannel);
    ASSERT_EQ(endpoint, "ipc://" + CameraHarness::get().ipcDir() + "/ai_camera_ipc_channel");

    Subscriber sub;
    ASSERT_TRUE(sub.connect(endpoint));
    // A subscription takes a moment to reach the publisher; publish until one arrives.
    std::string msg;
    for (int i = 0; i < 100 && msg.empty(); ++i) {
        cam->send_crop_info(true, BoundBox<float>(0.1f, 0.2f, 0.7f, 0.9f));
        msg = sub.receive();
    }
    ASSERT_EQ(msg.size(), 18u);
    EXPECT_EQ(msg[0], 0);
    EXPECT_EQ(msg[1], 1);
    EXPECT_FLOAT_EQ(floatAt(msg, 2), 0.1f);
    EXPECT_FLOAT_EQ(floatAt(msg, 6), 0.2f);
    EXPECT_FLOAT_EQ(floatAt(msg, 10), 0.7f);
    EXPECT_FLOAT_EQ(floatAt(msg, 14), 0.9f);

    cam->send_crop_info(false, BoundBox<float>(0, 0, 1, 1));
    // Extra publishes from the first loop may still be queued, so messages are skipped until an
    // 18-byte one with flag 0 arrives.
    for (int i = 0; i < 100 && (msg.size() != 18 || msg[1] != 0); ++i) msg = sub.receive();
    ASSERT_EQ(msg.size(), 18u);
    EXPECT_EQ(msg[1], 0);
    EXPECT_FLOAT_EQ(floatAt(msg, 14), 1.0f);
}

}  // namespace
