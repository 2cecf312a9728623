#include "Http/HttpServer.h"

#include <glog/logging.h>

#include "kelo_util/ParamCfg.h"

namespace {

std::shared_ptr<HttpServer> makeServer() {
    LOG(INFO) << "HttpServer ctor";
    const auto cfg = singleton_ParamCfg();
    if (!cfg->select_single<bool>("HttpServer/enable", true, false)) {
        LOG(WARNING) << "HttpServer Disabled.";
        return nullptr;
    }
    // The server's settings are required as soon as it is switched on.
    cfg->select_single("HttpServer/docRoot", true, "");
    cfg->select_single<int>("HttpServer/port", true, 0);
    cfg->select_single<int>("HttpServer/workers", true, 0);
    cfg->select_single<int>("HttpServer/loops", true, 0);
    LOG(ERROR) << "the HTTP interface is not available in this build";
    return nullptr;
}

}  // namespace

std::shared_ptr<HttpServer> singleton_HttpServer() {
    static const std::shared_ptr<HttpServer> server = makeServer();
    return server;
}
