#include "Server/AIPrivateServer.h"

#include <glog/logging.h>

#include <stdexcept>

#include "Server/AIPrivateSession.h"
#include "kelo_core/EventPoller.h"
#include "kelo_net/TcpServer.h"
#include "kelo_util/ParamCfg.h"

namespace {
constexpr int kBacklog = 1024;
constexpr float kManagerSeconds = 2.0f;
}  // namespace

AIPrivateServer::AIPrivateServer(int port, const std::string& host) : server_(std::make_shared<TcpServer>()) {
    server_->setSessionType<AIPrivateSession>();
    if (port < 0 || port > 0xFFFF || !server_->listen(static_cast<uint16_t>(port), host, kBacklog)) {
        throw std::runtime_error("listen on " + host + ":" + std::to_string(port) +
                                 " failed: " + get_uv_errmsg(true));
    }
    std::weak_ptr<TcpServer> weak = server_;
    managerTimer_ = std::make_shared<Timer>(
        kManagerSeconds,
        [weak] {
            if (const auto server = weak.lock()) server->onManagerSession();
            return true;
        },
        server_->getPoller(), true);
    LOG(INFO) << "TCP Server listening on " << host << ":" << server_->getPort();
}

AIPrivateServer::~AIPrivateServer() {
    // The tick goes first: it must not run against a server being torn down.
    managerTimer_.reset();
}

void AIPrivateServer::push(const Buffer::Ptr& buf) {
    for (const auto& session : server_->getSessions()) session->send(buf);
}

uint16_t AIPrivateServer::port() const {
    return server_->getPort();
}

size_t AIPrivateServer::clientCount() const {
    return server_->sessionCount();
}

AIPrivateServer::Ptr singleton_AIPrivateServer() {
    static const AIPrivateServer::Ptr server = [] {
        LOG(WARNING) << "AIPrivate Server ctor";
        const auto cfg = singleton_ParamCfg();
        CHECK(cfg) << "the configuration is not loaded";
        const int port = cfg->select_single<int>("AIPrivateServer/port", true, 0);
        const std::string host = cfg->select_single("AIPrivateServer/host", false, "0.0.0.0");
        return std::make_shared<AIPrivateServer>(port, host);
    }();
    return server;
}
