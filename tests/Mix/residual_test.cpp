#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <zmq.hpp>

#include "Mix/commif.h"
#include "kelo_core/IpcPath.h"
#include "kelo_core/LittleEndian.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// The sockets live in a directory of this test run.
const TempDir& ipcDir() {
    static const TempDir dir = [] { return TempDir(); }();
    return dir;
}

// A stand-in for the residual service on a reply socket: request kind 1
// answers the kept record, kind 2 keeps the payload and answers empty. A
// silent service never answers; a garbling one answers bytes that are no
// record.
class ResidualService {
public:
    enum class Mode { Keep, Silent, Garble };

    explicit ResidualService(Mode mode) : mode_(mode), context_(1), socket_(context_, zmq::socket_type::rep) {
        socket_.set(zmq::sockopt::linger, 0);
        const std::string endpoint = ipc_endpoint("ipc:///log/residualafterreset");
        prepare_ipc_directory(endpoint);
        socket_.bind(endpoint);
        thread_ = std::thread([this] { serve(); });
    }
    ~ResidualService() {
        stop_ = true;
        thread_.join();
    }

    int requests() const { return requests_.load(); }

private:
    void serve() {
        while (!stop_) {
            zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, std::chrono::milliseconds(10));
            if (!(item.revents & ZMQ_POLLIN)) continue;
            zmq::message_t kind, payload;
            (void)socket_.recv(kind);
            (void)socket_.recv(payload);
            ++requests_;
            if (mode_ == Mode::Silent) continue;
            const uint32_t k = le::get32(static_cast<const uint8_t*>(kind.data()));
            std::string reply;
            if (mode_ == Mode::Garble) {
                reply =
                    "\x0a\x05"
                    "ab";  // a length-delimited field cut short
            } else if (k == 2) {
                kept_ = payload.to_string();
            } else {
                reply = kept_;
            }
            socket_.send(zmq::buffer(reply));
        }
    }

    Mode mode_;
    zmq::context_t context_;
    zmq::socket_t socket_;
    std::string kept_;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ResidualExchange : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("VORDA_IPC_DIR", ipcDir().path().c_str(), 1); }
};

// The requester waits 1000 ms for an answer; a failure must come after
// about that and well before a caller would notice a hang.
constexpr auto kTimeoutBound = std::chrono::milliseconds(3000);

TEST_F(ResidualExchange, RoundTrip) {
    ResidualService service(ResidualService::Mode::Keep);
    Residual record;
    record.normal_exit = true;
    record.horizontal_not_vertical = 0;
    record.width = 1920;
    record.height = 1080;
    record.roi_vec_center_as_origin = {-40, 12, 300, -7};

    const auto guard = commif::residual_guard();  // recursive: the exchanges take it again
    ASSERT_TRUE(commif::residual_set(record));
    const auto got = commif::residual_get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->normal_exit, true);
    EXPECT_EQ(got->horizontal_not_vertical, 0);
    EXPECT_EQ(got->width, 1920);
    EXPECT_EQ(got->height, 1080);
    EXPECT_EQ(got->roi_vec_center_as_origin, record.roi_vec_center_as_origin);
}

TEST_F(ResidualExchange, FailuresAreReportedWithinTheTimeOut) {
    struct Case {
        ResidualService::Mode mode;
        const char* setError;  // empty: the set succeeds
        const char* getError;
    };
    const Case cases[] = {
        {ResidualService::Mode::Silent, "Check failed: pRespond ", "Check failed: pRespond "},
        {ResidualService::Mode::Garble, "Check failed: pRespond->empty() ", "Check failed: parsed "},
    };
    for (const auto& c : cases) {
        ResidualService service(c.mode);
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(commif::residual_set(Residual()));
        EXPECT_TRUE(log.contains(c.setError, google::GLOG_ERROR));
        log.clear();
        EXPECT_FALSE(commif::residual_get());
        EXPECT_TRUE(log.contains(c.getError, google::GLOG_ERROR));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * testsupport::scaled(kTimeoutBound));
        // A reply socket that did not answer takes no further request.
        EXPECT_EQ(service.requests(), c.mode == ResidualService::Mode::Silent ? 1 : 2);
    }
    // A service that answers again is used again, once the requester's
    // fresh socket has reached it (on a loaded machine a first try can
    // still run out of its 1000 ms).
    ResidualService service(ResidualService::Mode::Keep);
    EXPECT_TRUE(eventually([] { return commif::residual_set(Residual()); }, 3000));
}

}  // namespace
