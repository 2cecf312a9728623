// The AI view of the HTTP interface, end to end: the real vordad beside the
// device simulator (camera, gimbal and the video of a person standing in
// front of the camera), asked over loopback with the plain HTTP client; what
// the view answers, and what reaches the simulated devices, the target list
// and the files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelo_core/Clock.h"
#include "support/ClosedLoop.h"
#include "support/Eventually.h"
#include "support/HttpClient.h"

namespace {

using closedloop::ClosedLoop;

constexpr const char* kRoute = "/zemrix/vexa5/ai";
// Start-up beside the video on an unloaded machine, generously.
constexpr int kStartMs = 10000;
// A command's effect at the simulator, or in the service's log.
constexpr int kEffectMs = 3000;
constexpr int kAiSet = 4;
constexpr int kWorkModeNotice = 14;
constexpr int kGimbalSpeedEulerDegree = 6;
// Long enough for a posted job or a packet to have shown up if there were one.
constexpr int kQuietMs = 500;

// One person standing still in the middle of the picture.
devsim::Scene standingPerson() {
    devsim::Scene scene;
    scene.subjects.push_back(closedloop::person(1, {{0, 0, -2}, {600, 0, -2}}));
    return scene;
}

std::uint16_t httpPort(const std::string& output) {
    const std::string key = "HTTP server listening on 127.0.0.1:";
    const size_t at = output.find(key);
    return at == std::string::npos ? 0
                                   : static_cast<std::uint16_t>(std::atoi(output.c_str() + at + key.size()));
}

class AiViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop = std::make_unique<ClosedLoop>(
            ClosedLoop::Options{VORDAD_PATH, DEPLOY_DIR, standingPerson(), false, {}, {}});
        ASSERT_TRUE(loop->service().waitForOutput("VORDA Init Successfully.", kStartMs)) << output();
        // The server listens from a thread of its own, maybe after start-up ended.
        ASSERT_TRUE(loop->service().waitForOutput("HTTP server listening on 127.0.0.1:", kStartMs))
            << output();
        port = httpPort(output());
        ASSERT_NE(port, 0) << output();
    }

    std::string output() const { return loop->service().output(); }
    std::string dumpDir() const { return loop->dir() + "/dumps"; }
    HttpReply post(const std::string& body) { return httpRequest(port, "POST", kRoute, body); }

    nlohmann::json status() {
        const HttpReply reply = httpRequest(port, "GET", kRoute);
        EXPECT_EQ(reply.status, 200);
        return nlohmann::json::parse(reply.body, nullptr, false);
    }

    nlohmann::json targets() {
        const HttpReply reply = post(R"({"cmd":"AiGetTarget"})");
        EXPECT_EQ(reply.status, 200);
        const auto doc = nlohmann::json::parse(reply.body, nullptr, false);
        return doc.is_object() ? doc.value("targets", nlohmann::json()) : nlohmann::json();
    }

    size_t targetCount() {
        const auto list = targets();
        return list.is_array() ? list.size() : 0;
    }

    // Posts `body` until the scene's person is the one target: the detector
    // may not have seen it yet.
    bool selectsThePerson(const char* body) {
        return eventually(
            [&] {
                EXPECT_EQ(post(body).status, 200);
                const auto list = targets();
                return list.size() == 1 && list[0].value("cst_type", "") == "HUMAN";
            },
            kEffectMs, 100);
    }

    // The work-mode notices the service sent the camera since the last clear.
    std::vector<std::string> workModeNotices() const {
        std::vector<std::string> out;
        for (const auto& p : loop->router().received()) {
            if (p.sender == devsim::kDevAi && p.receiver == devsim::kDevCamera && p.cmdset == kAiSet &&
                p.cmdid == kWorkModeNotice && p.pktType == devsim::kNon)
                out.push_back(p.payload);
        }
        return out;
    }

    std::unique_ptr<ClosedLoop> loop;
    std::uint16_t port = 0;
};

// Each refused command answers 400 with its text and leaves the devices, the
// targets, the AI's enable flag and the work mode as they were.
TEST_F(AiViewTest, AMemberThatFailsAnswers400AndChangesNothing) {
    ASSERT_EQ(post(R"({"cmd":"AiSetTargetByBBox","x0":0.1,"y0":0.1,"x1":0.3,"y1":0.5})").status, 200);
    ASSERT_EQ(targetCount(), 1u);
    loop->router().clear();
    loop->gimbal().clearCommands();

    struct Case {
        const char* body;
        const char* answer;
    };
    const Case kCases[] = {
        {R"({"cmd":"AiEnable"})", "enable not found"},
        {R"({"cmd":"AiEnable","enable":1})", "data parse error for field enable"},
        {R"({"cmd":"AiEnable","enable":null})", "data parse error for field enable"},
        {R"({"cmd":"AiEnable","enable":"2"})", "cannot convert 2"},
        {R"({"cmd":"AiEnable","enable":""})", "cannot convert "},
        {R"({"cmd":"AiSetWorkmode","main_mode":2})", "sub_mode not found"},
        {R"({"cmd":"AiSetWorkmode","sub_mode":0})", "main_mode not found"},
        {R"({"cmd":"AiSetWorkmode","main_mode":2.0,"sub_mode":0})", "data parse error for field main_mode"},
        {R"({"cmd":"AiSetWorkmode","main_mode":1,"sub_mode":"x1"})", "cannot convert x1"},
        {R"({"cmd":"AiSetTargetByPoint","x":0.5})", "y not found"},
        {R"({"cmd":"AiSetTargetByPoint","x":[0.5],"y":0.5})", "data parse error for field x"},
        {R"({"cmd":"AiSetTargetByBBox","x0":0.1,"y0":0.1,"x1":0.2})", "y1 not found"},
        {R"({"cmd":"AiSetTargetByBBox","x0":0.1,"y0":true,"x1":0.2,"y1":0.4})",
         "data parse error for field y0"},
        {R"({"cmd":"AiMoveViewByPoint","x":"abc","y":0.5})", "cannot convert abc"},
        {R"({"cmd":"AiMoveViewByPoint","x":0.9})", "y not found"},
        // Names match exactly: no such command, no text.
        {R"({"cmd":"aienable","enable":false})", ""},
        {R"({"cmd":"","enable":false})", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = post(c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, c.answer);
    }

    EXPECT_TRUE(staysFalse([&] { return !workModeNotices().empty(); }, kQuietMs));
    EXPECT_TRUE(loop->gimbal().commands(kGimbalSpeedEulerDegree).empty());
    EXPECT_EQ(status().value("enable", ""), "true");
    EXPECT_EQ(status().value("main_mode", -1), 0);
    const auto list = targets();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0].value("st_type", ""), "BBOX");
    // The commands announced themselves and read no further.
    const std::string out = output();
    EXPECT_NE(out.find("HTTP_AI_SET_WORKMODE"), std::string::npos);
    EXPECT_EQ(out.find("main_mode: "), std::string::npos);
    EXPECT_EQ(out.find("enable: "), std::string::npos);
    // Only the box that set the target up logged its corners.
    const size_t corners = out.find("x0/y0: ");
    ASSERT_NE(corners, std::string::npos);
    EXPECT_EQ(out.find("x0/y0: ", corners + 1), std::string::npos);
}

TEST_F(AiViewTest, EnableSetsTheFlagTheStatusShows) {
    const auto first = status();
    EXPECT_EQ(first.value("enable", ""), "true");
    EXPECT_EQ(first.value("ready", ""), "true");
    EXPECT_EQ(first.value("version", ""), "3.0.1.185");
    struct Case {
        const char* body;
        const char* shown;
        const char* logged;
    };
    const Case kCases[] = {
        {R"({"cmd":"AiEnable","enable":false})", "false", "enable: false"},
        {R"({"cmd":"AiEnable","enable":true})", "true", "enable: true"},
        {R"({"cmd":"AiEnable","enable":"0"})", "false", "enable: false"},
        // Extra members are not looked at.
        {R"({"cmd":"AiEnable","enable":"+01","extra":[1,2]})", "true", "enable: true"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = post(c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
        EXPECT_FALSE(reply.has("content-type"));
        EXPECT_EQ(status().value("enable", ""), c.shown);
        EXPECT_TRUE(loop->service().waitForOutput(c.logged, kEffectMs));
    }
    const HttpReply get = httpRequest(port, "GET", kRoute);
    EXPECT_EQ(get.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(get.body.substr(0, 4), "{\n  ");
}

TEST_F(AiViewTest, AWorkModeChangeReachesTheCameraAfterTheAnswer) {
    // TRACKING selects the largest person: on a slow machine the detector may
    // not have seen the one in the scene yet when the table gets there.
    ASSERT_TRUE(selectsThePerson(R"({"cmd":"AiSetTargetByLargest"})")) << output();
    ASSERT_EQ(post(R"({"cmd":"AiCancelTarget"})").status, 200);
    loop->router().clear();
    struct Case {
        const char* body;
        std::string notice;  // main mode, sub mode; empty: the change fails
    };
    const Case kCases[] = {
        {R"({"cmd":"AiSetWorkmode","main_mode":1,"sub_mode":0})", std::string{1, 0}},
        {R"({"cmd":"AiSetWorkmode","main_mode":"0","sub_mode":0})", std::string{0, 0}},
        // The sub-mode's low 8 bits reach the manager.
        {R"({"cmd":"AiSetWorkmode","main_mode":2,"sub_mode":257})", std::string{2, 1}},
        {R"({"cmd":"AiSetWorkmode","main_mode":0,"sub_mode":0})", std::string{0, 0}},
        // Not a work mode: accepted by the view, refused by the manager.
        {R"({"cmd":"AiSetWorkmode","main_mode":9,"sub_mode":0})", ""},
    };
    size_t notices = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = post(c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
        if (c.notice.empty()) {
            EXPECT_TRUE(loop->service().waitForOutput(" to UNKNOWN failed.", kEffectMs)) << output();
            EXPECT_TRUE(staysFalse([&] { return workModeNotices().size() > notices; }, kQuietMs));
            continue;
        }
        ASSERT_TRUE(eventually([&] { return workModeNotices().size() > notices; }, kEffectMs)) << output();
        EXPECT_EQ(workModeNotices().at(notices), c.notice);
        notices = workModeNotices().size();
        EXPECT_EQ(status().value("main_mode", -1), c.notice[0]);
    }
    EXPECT_TRUE(loop->service().waitForOutput("main_mode: 2, sub_mode: 257", kEffectMs));
}

TEST_F(AiViewTest, SelectionsAnswer200WhetherOrNotTheySelect) {
    const HttpReply empty = post(R"({"cmd":"AiGetTarget"})");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "{\n  \"targets\": []\n}");
    EXPECT_EQ(empty.header("content-type"), "application/json; charset=utf-8");

    struct Case {
        const char* body;
        size_t targets;       // afterwards
        const char* st_type;  // of the one target, when there is one
    };
    const Case kCases[] = {
        {R"({"cmd":"AiSetTargetByBBox","x0":0.1,"y0":0.1,"x1":0.3,"y1":0.5})", 1, "BBOX"},
        // Corners out of order, or outside the picture: nothing changes.
        {R"({"cmd":"AiSetTargetByBBox","x0":0.6,"y0":0.1,"x1":0.2,"y1":0.5})", 1, "BBOX"},
        {R"({"cmd":"AiSetTargetByBBox","x0":"0.1","y0":0.1,"x1":1.5,"y1":0.5})", 1, "BBOX"},
        {R"({"cmd":"AiSetTargetByPoint","x":2,"y":0.5})", 1, "BBOX"},
        {R"({"cmd":"AiCancelTarget","x":1})", 0, ""},
        // Nobody under the point.
        {R"({"cmd":"AiSetTargetByPoint","x":0.03,"y":0.05})", 0, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        const HttpReply reply = post(c.body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
        const auto list = targets();
        ASSERT_EQ(list.size(), c.targets) << list.dump();
        if (c.targets == 1) {
            EXPECT_EQ(list[0].value("st_type", ""), c.st_type);
        }
    }
    EXPECT_TRUE(loop->service().waitForOutput("x0/y0: 0.6, 0.1, x1/y1: 0.2, 0.5", kEffectMs));
    EXPECT_TRUE(loop->service().waitForOutput("x/y: 0.03, 0.05", kEffectMs));

    // The person in the middle, once the detector has seen it: by point, by
    // size and by centre it becomes the one target.
    for (const char* body : {R"({"cmd":"AiSetTargetByPoint","x":0.5,"y":0.5})",
                             R"({"cmd":"AiSetTargetByLargest"})", R"({"cmd":"AiSetTargetByCenter"})"}) {
        SCOPED_TRACE(body);
        ASSERT_EQ(post(R"({"cmd":"AiCancelTarget"})").status, 200);
        EXPECT_TRUE(selectsThePerson(body)) << targets().dump();
    }
    // A point on the current target cancels it.
    ASSERT_EQ(post(R"({"cmd":"AiSetTargetByPoint","x":0.5,"y":0.5})").status, 200);
    EXPECT_EQ(targetCount(), 0u);
}

TEST_F(AiViewTest, MoveViewByPointTurnsTheGimbal) {
    struct Case {
        const char* body;
        float yawOffset;  // of the commanded target from the pose, degrees; its sign only
    };
    const Case kCases[] = {
        {R"({"cmd":"AiMoveViewByPoint","x":0.5,"y":0.5})", 0.0f},
        {R"({"cmd":"AiMoveViewByPoint","x":0.9,"y":0.5})", 1.0f},
        {R"({"cmd":"AiMoveViewByPoint","x":"0.1","y":0.5})", -1.0f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        // Still for a few status pushes, so that the pose the service holds
        // is the simulator's.
        const auto moving = [&] { return std::abs(loop->gimbal().velocity().yaw) > 0.01f; };
        ASSERT_TRUE(eventually([&] { return !moving() && staysFalse(moving, 200); }, kStartMs));
        const float yaw = loop->gimbal().angles().yaw;
        loop->gimbal().clearCommands();
        ASSERT_EQ(post(c.body).status, 200);
        ASSERT_TRUE(
            eventually([&] { return !loop->gimbal().commands(kGimbalSpeedEulerDegree).empty(); }, kEffectMs));
        const std::string payload = loop->gimbal().commands(kGimbalSpeedEulerDegree).front().payload;
        ASSERT_EQ(payload.size(), 12u);
        // The yaw target, hundredths of a degree, bytes 10-11.
        const auto target = static_cast<int16_t>(static_cast<uint8_t>(payload[10]) |
                                                 (static_cast<uint8_t>(payload[11]) << 8)) /
                            100.0f;
        if (c.yawOffset == 0.0f)
            EXPECT_NEAR(target, yaw, 0.5f);
        else
            EXPECT_GT((target - yaw) * c.yawOffset, 5.0f) << target << " from " << yaw;
    }
}

std::set<std::string> frameDumps(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("ai_frame_large_", 0) == 0 || name.rfind("ai_frame_small_", 0) == 0)
            out.insert(e.path().string());
    }
    return out;
}

TEST_F(AiViewTest, DumpImageLeavesOneFramePairAndResetFactoryRewritesTheSettings) {
    ASSERT_TRUE(loop->wait_for_frame(2, kStartMs));
    ASSERT_EQ(post(R"({"cmd":"AiDumpImage"})").status, 200);
    std::vector<std::string> made;
    const auto collect = [&] {
        const auto found = frameDumps(dumpDir());
        made.assign(found.begin(), found.end());
        return made.size() >= 2;
    };
    EXPECT_TRUE(eventually(collect, kEffectMs));
    EXPECT_TRUE(staysFalse([&] { return collect() && made.size() > 2; }, kQuietMs));
    collect();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_NE(made[0].find("ai_frame_large_"), std::string::npos);
    EXPECT_NE(made[1].find("ai_frame_small_"), std::string::npos);

    const std::string settings = loop->dir() + "/user/userSetting.pb.bin";
    struct stat first {};
    ASSERT_TRUE(eventually([&] { return ::stat(settings.c_str(), &first) == 0; }, kEffectMs));
    ASSERT_EQ(post(R"({"cmd":"AiResetFactory"})").status, 200);
    // The file is written anew and renamed into place: another inode.
    struct stat second {};
    ASSERT_EQ(::stat(settings.c_str(), &second), 0);
    EXPECT_NE(second.st_ino, first.st_ino);
    EXPECT_GT(second.st_size, 0);
}

TEST_F(AiViewTest, AFloodOfDumpRequestsWritesAtMostOnePairASecond) {
    ASSERT_TRUE(loop->wait_for_frame(2, kStartMs));
    constexpr int kConnections = 4;
    constexpr int kRequestsEach = 100;
    Clock<> since;
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int c = 0; c < kConnections; ++c) {
        clients.emplace_back([&] {
            HttpClient client(port);
            for (int i = 0; i < kRequestsEach; ++i) {
                if (client.request("POST", kRoute, R"({"cmd":"AiDumpImage"})").status == 200) ++answered;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered.load(), kConnections * kRequestsEach);
    // The waiting request is written within a second of the last pair.
    EXPECT_TRUE(eventually([&] { return !frameDumps(dumpDir()).empty(); }, kEffectMs));
    // Each pair has one small image.
    size_t pairs = 0;
    for (const auto& path : frameDumps(dumpDir())) pairs += path.find("ai_frame_small_") != std::string::npos;
    // Pairs a second apart, the first at once: however slow the machine.
    const auto mostPairs = static_cast<size_t>(since.elapsed_s()) + 1;
    EXPECT_LE(pairs, std::min(mostPairs, size_t{16})) << since.elapsed_s() << " s";
}

}  // namespace
