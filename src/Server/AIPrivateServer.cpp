#include "Server/AIPrivateServer.h"

#include <glog/logging.h>

#include <stdexcept>
#include <vector>

#include "Server/AIPrivateSession.h"
#include "Server/AiPrivateProtoHeader.h"
#include "kelo_core/EventPoller.h"
#include "kelo_net/TcpServer.h"
#include "kelo_util/ParamCfg.h"

namespace {

constexpr int kBacklog = 1024;
constexpr float kManagerSeconds = 2.0f;
constexpr int kMaxPort = 0xFFFF;

const char* const kPortKey = "AIPrivateServer/port";
const char* const kHostKey = "AIPrivateServer/host";
const char* const kMaxSessionsKey = "AIPrivateServer/maxSessions";
const char* const kAnyHost = "0.0.0.0";

// True when the configuration has `key`, even without a value (an empty
// array, null): the default below is a value no configuration holds.
bool hasKey(const ParamCfg& cfg, const std::string& key) {
    static const std::vector<std::string> kAbsent = {std::string("\0absent\0", 8)};
    return cfg.select_multi_local(key, false, kAbsent) != kAbsent;
}

}  // namespace

AIPrivateServer::AIPrivateServer(int port, const std::string& host, size_t maxSessions)
    : server_(std::make_shared<TcpServer>()) {
    CHECK_GE(maxSessions, 1u) << "a private server must serve at least one client";
    if (port < 0 || port > kMaxPort) {
        throw std::runtime_error("listen on " + host + ":" + std::to_string(port) +
                                 " failed: the port is outside 0.." + std::to_string(kMaxPort));
    }
    server_->setSessionType<AIPrivateSession>();
    // The cap is what bounds the memory and descriptors that clients can pin.
    // Each session keeps at most the start of one frame (AiPrivateFrameStream
    // holds less than one maximum frame, capacity included), and a silent one
    // is closed after AIPrivateSession::kPartialFrameIdleSeconds; so the
    // bytes buffered by silent clients stay below
    // maxSessions x AiPrivateProtoHeader::kMaxFrameSize (4 MiB at the default
    // 64), plus one AIPrivateSession::kReadChunk read buffer each. Clients beyond the cap cost
    // one descriptor for the moment it takes to close them, which leaves the
    // rest of the process (libzmq above all) its descriptors.
    server_->setMaxSessions(maxSessions);
    if (!server_->listen(static_cast<uint16_t>(port), host, kBacklog)) {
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
        const int port = cfg->select_single<int>(kPortKey, true, 0);
        if (port < 0 || port > kMaxPort) {
            LOG(FATAL) << kPortKey << " = " << port << " is no TCP port: 1.." << kMaxPort
                       << ", or 0 for a free one";
        }
        // A host key that is written must name exactly one address, checked
        // like every other one-value read; only its absence means every interface.
        const std::string host = hasKey(*cfg, kHostKey) ? cfg->select_single(kHostKey, true, "") : kAnyHost;
        const int maxSessions =
            cfg->select_single<int>(kMaxSessionsKey, false, AIPrivateServer::kDefaultMaxSessions);
        if (maxSessions < 1) {
            LOG(FATAL) << kMaxSessionsKey << " = " << maxSessions
                       << " serves no client: it must be at least 1";
        }
        return std::make_shared<AIPrivateServer>(port, host, static_cast<size_t>(maxSessions));
    }();
    return server;
}
