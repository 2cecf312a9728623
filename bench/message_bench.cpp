// One pass of the per-frame result message as its pipeline runs it: one
// target, the face and head of the part detector and the person of the class
// detector; the list is encoded and sent to the simulated camera process on
// the packet link and pushed to one private client. BM_EncodeOnly is the
// encoding of the same list alone. Aim: under 50 us a pass (a frame at 30 fps
// has 33 ms).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Networks/DetectorRoisHistory.h"
#include "Proto/TransceiverLocal.h"
#include "Server/AIPrivateServer.h"
#include "Tasks/FrameTlv.h"
#include "Tasks/TaskMessage.h"
#include "UserInfo/TargetGroup.h"
#include "kelo_core/Helper.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/FrameResources.h"
#include "kelo_util/ParamCfg.h"
#include "main/Wiring.h"
#include "sim/CameraModule.h"
#include "sim/PacketLink.h"
#include "support/TempDir.h"

namespace {

constexpr int kBinaryRootSlot = 0;
constexpr int kUserdataRootSlot = 1;
const BoundBox<float> kBody{0.30f, 0.20f, 0.55f, 0.90f};

// A private client that reads and drops everything, on a thread of its own.
class DrainClient {
public:
    explicit DrainClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        thread_ = std::thread([this] {
            std::vector<char> buf(1 << 16);
            while (::recv(fd_, buf.data(), buf.size(), 0) > 0) {
            }
        });
    }
    ~DrainClient() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_ = -1;
    std::thread thread_;
};

struct Setup {
    TempDir dir;
    std::unique_ptr<devsim::PacketLink> link;
    std::unique_ptr<DrainClient> client;

    Setup() {
        // The presets and work modes reach the devices and tasks through what
        // start-up installs.
        wire_layers();
        google::SetStderrLogging(google::GLOG_FATAL);
        ::setenv("VORDA_IPC_DIR", dir.path().c_str(), 1);
        // The bundled configuration (the target model reads its network
        // catalogue), with the private server on a free loopback port.
        const std::filesystem::path from = std::filesystem::path(DEPLOY_DIR) / "config" / "common";
        for (const auto& entry : std::filesystem::directory_iterator(from)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            std::string body = text.str();
            if (entry.path().filename() == "default.json") {
                nlohmann::json doc = nlohmann::json::parse(body);
                doc["AIPrivateServer"]["port"] = 0;
                doc["HttpServer"]["port"] = 0;
                body = doc.dump();
            }
            dir.write("config/common/" + entry.path().filename().string(), body);
        }
        GlobalPathCfg::set(kBinaryRootSlot, dir.path());
        GlobalPathCfg::set(kUserdataRootSlot, dir.path());
        register_DatabaseProducer("json", produce_DatabaseJson);
        init_ParamCfg(dir.path() + "/config/common/default.json", false, 0);
        singleton_EnumStore(dir.path() + "/config/common/enum.json", false, 0);
        link = std::make_unique<devsim::PacketLink>();
        link->addModule(std::make_shared<devsim::CameraModule>());
        link->start();
        TransceiverLocal::Instance()->setOnCB();
        client = std::make_unique<DrainClient>(singleton_AIPrivateServer()->port());
        singleton_TargetGroup()->store_roi(kBody, true, POINT, HUMAN, "");
        DetectorRoisHistory::Instance()->append(1, DetectorRoisHistory::kPartDetectorRois,
                                                {{0x400, {{0.9f, {0.40f, 0.25f, 0.46f, 0.33f}}}},
                                                 {0x800, {{0.8f, {0.38f, 0.22f, 0.48f, 0.36f}}}}});
        DetectorRoisHistory::Instance()->append(1, DetectorRoisHistory::kClassDetectorRois,
                                                {{0x1, {{0.95f, kBody}}}});
    }
};

Setup& setup() {
    static Setup* s = new Setup();  // kept to the end: the link's threads outlive the benchmarks
    return *s;
}

TaskDependency frameOf(int64_t fid) {
    CombFidMapResBaseRW entry;
    entry.fid = fid;
    auto time = std::make_shared<FrameTime>();
    time->value = fid * 33333;
    entry.mapIn[1] = time;
    TaskDependency depend;
    depend.id8resVec = {entry};
    return depend;
}

void BM_MessagePass(benchmark::State& state) {
    setup();
    const auto task = singleton_TaskMessage();
    const TaskDependency depend = frameOf(1);
    for (auto _ : state) task->run_once(depend);
}
BENCHMARK(BM_MessagePass);

void BM_EncodeOnly(benchmark::State& state) {
    setup();
    const std::vector<std::shared_ptr<FrameTlvBase>> items = {
        std::make_shared<FrameTlvOfTs>(33333),
        std::make_shared<FrameTlvOfTarget>(kBody, 0, 0, 0, 1, 0),
        std::make_shared<FrameTlvOfDetectorRoi>(0x400, ScoredBBox<float>{0.9f, {0.40f, 0.25f, 0.46f, 0.33f}}),
        std::make_shared<FrameTlvOfDetectorRoi>(0x800, ScoredBBox<float>{0.8f, {0.38f, 0.22f, 0.48f, 0.36f}}),
        std::make_shared<FrameTlvOfDetectorRoi>(0x1, ScoredBBox<float>{0.95f, kBody}),
    };
    for (auto _ : state) benchmark::DoNotOptimize(TaskMessage::serialize_options(items));
}
BENCHMARK(BM_EncodeOnly);

}  // namespace
