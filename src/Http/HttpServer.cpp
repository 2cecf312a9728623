/*
 * Builds the process-wide HTTP server from the configuration and runs it in the background.
 * makeServer reads the configuration keys once, behind the function-local static in
 * singleton_HttpServer. The constructor registers the four views on their routes for GET and POST,
 * then hands the server to a launcher thread that runs it. The destructor stops the server before
 * it joins that thread, and listeningPort reads the port through the same server pointer.
 */
#include "Http/HttpServer.h"

#include <glog/logging.h>

#include <vector>

#include "Http/AIView.h"
#include "Http/CameraView.h"
#include "Http/GimbalView.h"
#include "Http/OptionView.h"
#include "kelo_util/ParamCfg.h"
#include "webcc/Logger.h"
#include "webcc/Server.h"

namespace {

const char* const kHostKey = "HttpServer/host";

// True when the configuration has `key`, even without a value: the default
// below is a value no configuration holds.
bool hasKey(const ParamCfg& cfg, const std::string& key) {
    static const std::vector<std::string> kAbsent = {std::string("\0absent\0", 8)};
    return cfg.select_multi_local(key, false, kAbsent) != kAbsent;
}

std::shared_ptr<HttpServer> makeServer() {
    const auto cfg = singleton_ParamCfg();
    if (!cfg->select_single<bool>("HttpServer/enable", true, false)) {
        LOG(WARNING) << "HttpServer Disabled.";
        return nullptr;
    }
    LOG(INFO) << "HttpServer ctor";
    const std::string docRoot = cfg->select_single("HttpServer/docRoot", true, "");
    const int port = cfg->select_single<int>("HttpServer/port", true, 0);
    const int workers = cfg->select_single<int>("HttpServer/workers", true, 0);
    const int loops = cfg->select_single<int>("HttpServer/loops", true, 0);
    // Presence decides, not value: a present key is read for its value, and an absent one gives
    // the loopback address.
    const std::string host =
        hasKey(*cfg, kHostKey) ? cfg->select_single(kHostKey, true, "") : HttpServer::kLoopback;
    return std::make_shared<HttpServer>(docRoot, port, workers, loops, host);
}

}  // namespace

HttpServer::HttpServer(const std::string& docRoot, int port, int workers, int loops,
                       const std::string& host) {
    // Console mode only: the server keeps no log file of its own.
    webcc::LogInit("", webcc::LOG_CONSOLE);
    LOG(WARNING) << "HttpServer listen to " << port << " ...";
    if (workers < 1 || workers > static_cast<int>(webcc::kMaxWorkers)) {
        // A negative count would ask for billions of threads, 0 would never answer.
        LOG(ERROR) << "HttpServer/workers = " << workers << " is outside 1.." << webcc::kMaxWorkers
                   << ": the HTTP server does not listen";
        // Leaves server_ and launcher_ empty, so listeningPort then answers 0 and the destructor
        // has nothing to stop or join.
        return;
    }
    // Only the low 16 bits of the port reach the server.
    server_ = std::make_shared<webcc::Server>(static_cast<std::uint16_t>(port), docRoot, host);
    const webcc::Strings methods = {"GET", "POST"};
    server_->Route("/zemrix/vexa5/ai", std::make_shared<AIView>(), methods);
    server_->Route("/zemrix/vexa5/ai/camera", std::make_shared<CameraView>(), methods);
    server_->Route("/zemrix/vexa5/ai/gimbal", std::make_shared<GimbalView>(), methods);
    server_->Route("/zemrix/vexa5/ai/option", std::make_shared<OptionView>(), methods);
    // The lambda holds its own copy of the shared pointer, which keeps the server alive for the
    // whole of Run. An exception that left a thread's function would call std::terminate, so it is
    // logged here instead.
    launcher_ = std::make_shared<std::thread>([server = server_, workers, loops] {
        try {
            server->Run(static_cast<unsigned>(workers), static_cast<unsigned>(loops));
        } catch (const std::exception& e) {
            LOG(ERROR) << e.what();
        }
    });
}

HttpServer::~HttpServer() {
    // Stop comes first so that the launcher's Run can return and the join below can finish.
    if (server_) server_->Stop();
    if (launcher_ && launcher_->joinable()) launcher_->join();
    launcher_.reset();
    server_.reset();
}

std::uint16_t HttpServer::listeningPort() const {
    return server_ ? server_->ListeningPort() : 0;
}

std::shared_ptr<HttpServer> singleton_HttpServer() {
    // A function-local static is made once, even with concurrent first calls. When the
    // configuration disables the server, the empty pointer is kept for the life of the process and
    // the configuration is not read again.
    static const std::shared_ptr<HttpServer> server = makeServer();
    return server;
}
