// Local processes flood the real service with work-mode requests beside the
// simulated camera and gimbal, over packets or over HTTP: the worker's memory
// and its log stay bounded, the requests overtaken by newer ones are answered
// as not done, and the app's next request is answered soon after the flood
// ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/Flood.h"
#include "main/VordadFixture.h"
#include "sim/CameraModule.h"
#include "sim/GimbalModule.h"
#include "sim/PacketLink.h"
#include "sim/SimPacket.h"
#include "support/Eventually.h"
#include "support/HttpClient.h"
#include "support/Sanitizers.h"

namespace {

constexpr int kFloodAiSet = 4;
constexpr int kSetWorkMode = 10;
constexpr int kFloodApp = 11;
constexpr int kSenders = 3;
// The flood's length; VORDA_FLOOD_SECONDS sets another for a measurement.
constexpr int kDefaultFloodSeconds = 10;
// Marks the app's own request among the flood's (the answer echoes it).
const std::string kAppToken("\xef\xbe", 2);
// How long the app waits for an answer before it sends its request again.
constexpr int kAppResendMs = 500;

int floodSeconds() {
    const char* text = std::getenv("VORDA_FLOOD_SECONDS");
    const int s = text ? std::atoi(text) : 0;
    return s > 0 ? s : kDefaultFloodSeconds;
}

devsim::SimPacket workModeRequest(int mainMode, uint16_t seq) {
    devsim::SimPacket p;
    p.pktType = devsim::kSyncCon;
    p.pldType = devsim::kPayloadBinary;
    p.sender = kFloodApp;
    p.receiver = devsim::kDevAi;
    p.cmdset = kFloodAiSet;
    p.cmdid = kSetWorkMode;
    p.seq = seq;
    p.payload = std::string{static_cast<char>(mainMode), 0, 0};
    return p;
}

// The error code of an answer (option 0), 0 when absent.
int errorCode(const devsim::SimPacket& p) {
    const devsim::SimOption* o = p.findOption(devsim::kOptError, 2);
    if (!o) return 0;
    return static_cast<int16_t>(static_cast<uint8_t>(o->value[0]) | (static_cast<uint8_t>(o->value[1]) << 8));
}

// The service's answers to the work-mode command, counted as they come.
struct Answers {
    std::atomic<long> done{0}, notDone{0}, refused{0}, other{0};
    std::mutex mutex;
    // Every answer to the app's own request: one per copy it sent at most.
    std::vector<devsim::SimPacket> app;

    void take(const devsim::SimPacket& p) {
        if (p.sender != devsim::kDevAi || p.pktType != devsim::kAck || p.cmdset != kFloodAiSet ||
            p.cmdid != kSetWorkMode)
            return;
        const devsim::SimOption* token = p.findOption(devsim::kOptAsyncToken, 2);
        if (token && token->value == kAppToken) {
            std::lock_guard<std::mutex> lock(mutex);
            app.push_back(p);
            return;
        }
        if (p.failed && errorCode(p) == 12 && !p.hasPayload) {
            ++refused;
        } else if (!p.failed && p.payload == std::string(1, '\0')) {
            ++done;
        } else if (!p.failed && p.payload == "\x01") {
            ++notDone;
        } else {
            ++other;
        }
    }
    long total() const { return done + notDone + refused + other; }
    bool appDone() {
        std::lock_guard<std::mutex> lock(mutex);
        for (const devsim::SimPacket& p : app)
            if (!p.failed && p.payload == std::string(1, '\0')) return true;
        return false;
    }
};

// How the app's request after a flood fared.
struct AppRequest {
    bool answered = false;
    int copies = 0;
    double waitedS = 0;
};

class WorkModeFloodTest : public VordadTest {
protected:
    uintmax_t loggedBytes() {
        const std::string output = dir.path() + "/output.txt";
        return logBytes(dir.path() + "/logs") +
               (std::filesystem::exists(output) ? std::filesystem::file_size(output) : 0);
    }

    // The simulated camera and gimbal on the packet link, counting the
    // service's answers, and the service beside them once start-up has sent
    // its own gimbal move off.
    std::unique_ptr<ChildProcess> startBesideTheDevices() {
        router = std::make_unique<devsim::PacketLink>(dir.path() + "/9999.sock", dir.path() + "/8888.sock");
        router->addModule(std::make_shared<devsim::CameraModule>());
        router->addModule(std::make_shared<devsim::GimbalModule>());
        router->setCallback([this](const devsim::SimPacket& p) { answers.take(p); });
        router->start();
        auto proc = start(makeBinaryRoot());
        const bool started = proc->waitForOutput("VORDA Init Successfully.", kStartMs) &&
                             proc->waitForOutput("Move Gimbal to Init Position.", kStartMs);
        EXPECT_TRUE(started) << proc->output();
        return started ? std::move(proc) : nullptr;
    }

    // The app's next wish, the white board, sent over the link until it is
    // answered as done.
    AppRequest askAsTheApp() {
        devsim::SimPacket app = workModeRequest(5, 0);
        app.options.push_back({devsim::kOptAsyncToken, kAppToken});
        const auto asked = std::chrono::steady_clock::now();
        // The change running when the flood ends may wait for its view move
        // (up to WorkModeManager::kViewMoveTimeoutMs) on a gimbal whose status
        // pushes the flood crowded out, and the app's change can wait as long
        // again.
        const auto deadline = asked + testsupport::scaled(std::chrono::milliseconds(12000));
        // The flood's backlog may still fill the service's queue when the
        // request first comes, and the service drops what does not fit: the
        // app sends it again until it is answered, as every sender of a
        // request on the link does. A copy that a later one overtakes is
        // answered as not done.
        AppRequest result;
        while (!result.answered && std::chrono::steady_clock::now() < deadline) {
            if (!router->send(app)) break;
            ++result.copies;
            result.answered =
                router->waitFor([&](const devsim::SimPacket&) { return answers.appDone(); }, kAppResendMs);
        }
        result.waitedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        return result;
    }

    // Every answer to the app's copies is a success: none was refused.
    void expectAppNeverRefused(const AppRequest& app) {
        std::lock_guard<std::mutex> lock(answers.mutex);
        EXPECT_LE(answers.app.size(), static_cast<size_t>(app.copies));
        for (const devsim::SimPacket& p : answers.app)
            EXPECT_FALSE(p.failed) << "error code " << errorCode(p);
    }

    // Made before the link, so that it outlives the link's thread, which
    // hands it answers until the link is gone.
    Answers answers;
    std::unique_ptr<devsim::PacketLink> router;
};

TEST_F(WorkModeFloodTest, FloodStaysBoundedAndTheLatestWishRunsNext) {
    auto proc = startBesideTheDevices();
    ASSERT_TRUE(proc);
    const pid_t worker = proc->firstChild(kStartMs);
    ASSERT_GT(worker, 0);
    const long rssBefore = statusKiB(worker, "VmRSS");
    const uintmax_t logBefore = loggedBytes();

    // Each sender switches between two modes as fast as the service takes
    // the datagrams.
    const int seconds = floodSeconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            Flooder flood(dir.path() + "/8888.sock");
            uint16_t seq = static_cast<uint16_t>(s * 20000);
            for (long i = 0; std::chrono::steady_clock::now() < end; ++i) {
                if (flood.send(devsim::encode(workModeRequest(static_cast<int>(i % 2), seq++)))) ++sent;
            }
        });
    }
    // The router keeps every packet it received; only the counts matter here.
    // Cleared every few thousand packets, or when the flood ends.
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        size_t seen = 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        router->waitFor([&](const devsim::SimPacket&) { return ++seen >= 4096; }, static_cast<int>(left) + 1);
        router->clear();
    }
    for (auto& t : senders) t.join();
    const long rssAfter = statusKiB(worker, "VmRSS");
    const long peak = statusKiB(worker, "VmHWM");

    const AppRequest app = askAsTheApp();
    const uintmax_t logged = loggedBytes() - logBefore;

    const long requests = sent.load();
    const double logPer10k = requests > 0 ? 10000.0 * static_cast<double>(logged) / requests : 0;
    std::cout << "work-mode flood: " << kSenders << " senders, " << seconds << " s, " << requests
              << " requests; answered " << answers.done << " done, " << answers.notDone << " not done, "
              << answers.refused << " refused, " << answers.other << " other; worker RSS " << rssBefore
              << " -> " << rssAfter << " KiB (peak " << peak << " KiB); log " << logged << " bytes ("
              << static_cast<long>(logPer10k) << " per 10,000 requests); app's next request answered after "
              << app.waitedS << " s (" << app.copies << " sent)" << std::endl;
    RecordProperty("requests", static_cast<int>(requests));
    RecordProperty("worker_rss_growth_kib", static_cast<int>(rssAfter - rssBefore));
    RecordProperty("log_bytes_per_10k_requests", static_cast<int>(logPer10k));

    ASSERT_TRUE(app.answered) << "the app's request was not answered";
    expectAppNeverRefused(app);
    // Requests overtaken while they waited were answered as not done.
    EXPECT_GT(answers.notDone.load(), 0);
    EXPECT_EQ(answers.other.load(), 0);
    EXPECT_LE(answers.total(), requests);

    // Two lines per request wrote megabytes a second; the rate limit leaves
    // a few dozen lines a second for the whole flood, beside the few lines
    // of each mode change that did run (tens of KiB a second in all).
    EXPECT_LT(logged, static_cast<uintmax_t>(seconds) * 256 * 1024)
        << logged << " bytes of log for " << requests << " requests";
    if (kSanitizedBuild) {
        GTEST_SKIP() << "sanitizer allocators keep freed memory; the bound is checked in plain builds";
    }
    // Unbounded, every request waited as a job of its own: hundreds of MiB.
    EXPECT_LT(rssAfter - rssBefore, 32 * 1024)
        << "RSS grew from " << rssBefore << " KiB to " << rssAfter << " KiB";
}

TEST_F(WorkModeFloodTest, HttpFloodLeavesTheAppsRequestItsTurn) {
    auto proc = startBesideTheDevices();
    ASSERT_TRUE(proc);
    std::uint16_t port = 0;
    ASSERT_TRUE(eventually([&] { return (port = loggedHttpPort(proc->output())) != 0; })) << proc->output();

    // Each client switches between two modes over its keep-alive connection
    // as fast as the service answers.
    const int seconds = floodSeconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::atomic<long> handedOver{0}, unavailable{0}, other{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kSenders; ++c) {
        clients.emplace_back([&] {
            auto client = std::make_unique<HttpClient>(port);
            for (long i = 0; std::chrono::steady_clock::now() < end; ++i) {
                const nlohmann::json body = {{"cmd", "AiSetWorkmode"}, {"main_mode", i % 2}, {"sub_mode", 0}};
                const int status = client->request("POST", "/zemrix/vexa5/ai", body.dump()).status;
                if (status == 200) {
                    ++handedOver;
                } else if (status == 503) {
                    ++unavailable;
                } else {
                    ++other;
                    client = std::make_unique<HttpClient>(port);
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    router->clear();

    const AppRequest app = askAsTheApp();
    std::cout << "HTTP work-mode flood: " << kSenders << " clients, " << seconds << " s; answered "
              << handedOver << " handed over (200), " << unavailable << " unavailable (503), " << other
              << " other; app's next request answered after " << app.waitedS << " s (" << app.copies
              << " sent)" << std::endl;

    ASSERT_TRUE(app.answered) << "the app's request was not answered";
    expectAppNeverRefused(app);
    EXPECT_GT(handedOver.load(), 0);
    // The flood's changes wait in the runner's one place, not in the pool.
    EXPECT_EQ(unavailable.load(), 0);
    EXPECT_EQ(other.load(), 0);
}

}  // namespace
