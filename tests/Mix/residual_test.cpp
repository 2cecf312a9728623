#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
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

// Tries `exchange` until it holds, up to the stretched deadline. Each try has
// the requester's own 1000 ms, which the slow-down factor cannot stretch: on
// a loaded machine the first can run out while the requester's fresh socket
// reaches the service. Repeating an exchange is harmless.
template <typename F>
bool untilTheServiceIsReached(F exchange) {
    return eventually(exchange, 3000);
}

TEST_F(ResidualExchange, RoundTrip) {
    ResidualService service(ResidualService::Mode::Keep);
    Residual record;
    record.normal_exit = true;
    record.horizontal_not_vertical = 0;
    record.width = 1920;
    record.height = 1080;
    record.roi_vec_center_as_origin = {-40, 12, 300, -7};

    const auto guard = commif::residual_guard();  // recursive: the exchanges take it again
    ASSERT_TRUE(untilTheServiceIsReached([&] { return commif::residual_set(record); }));
    std::shared_ptr<Residual> got;
    ASSERT_TRUE(untilTheServiceIsReached([&] { return (got = commif::residual_get()) != nullptr; }));
    EXPECT_EQ(got->normal_exit, true);
    EXPECT_EQ(got->horizontal_not_vertical, 0);
    EXPECT_EQ(got->width, 1920);
    EXPECT_EQ(got->height, 1080);
    EXPECT_EQ(got->roi_vec_center_as_origin, record.roi_vec_center_as_origin);
}

TEST_F(ResidualExchange, FailuresAreReportedWithinTheTimeOut) {
    struct Case {
        ResidualService::Mode mode;
        const char* setError;
        const char* getError;
    };
    const Case cases[] = {
        {ResidualService::Mode::Silent, "Check failed: pRespond ", "Check failed: pRespond "},
        {ResidualService::Mode::Garble, "Check failed: pRespond->empty() ", "Check failed: parsed "},
    };
    for (const auto& c : cases) {
        ResidualService service(c.mode);
        LogCapture log;
        // Each try is timed on its own. A garbling service is tried until its
        // answer is the one judged: a try that ran out before reaching it
        // fails as a silent service's would.
        const auto failsWith = [&](auto exchange, const char* error) {
            const auto once = [&] {
                log.clear();
                const auto start = std::chrono::steady_clock::now();
                const bool failed = !exchange();
                EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::scaled(kTimeoutBound));
                return failed && log.contains(error, google::GLOG_ERROR);
            };
            return c.mode == ResidualService::Mode::Silent ? once() : untilTheServiceIsReached(once);
        };
        EXPECT_TRUE(failsWith([] { return commif::residual_set(Residual()); }, c.setError));
        EXPECT_TRUE(failsWith([] { return commif::residual_get() != nullptr; }, c.getError));
        // A reply socket that did not answer takes no further request.
        if (c.mode == ResidualService::Mode::Silent) {
            EXPECT_LE(service.requests(), 1);
        }
    }
    // A service that answers again is used again.
    ResidualService service(ResidualService::Mode::Keep);
    EXPECT_TRUE(untilTheServiceIsReached([] { return commif::residual_set(Residual()); }));
}

}  // namespace
