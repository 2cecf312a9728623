#include "kelo_core/IpcPath.h"

#include <cstdlib>

namespace {

std::string envDir() {
    const char* dir = std::getenv("VORDA_IPC_DIR");
    return dir && *dir ? std::string(dir) : std::string();
}

}  // namespace

std::string ipc_dir() {
    const std::string dir = envDir();
    return dir.empty() ? std::string("/tmp/vorda") : dir;
}

std::string ipc_endpoint(const std::string& endpoint) {
    static const std::string kLogPrefix = "ipc:///log/";
    const std::string dir = envDir();
    if (dir.empty() || endpoint.compare(0, kLogPrefix.size(), kLogPrefix) != 0) return endpoint;
    return "ipc://" + dir + "/" + endpoint.substr(kLogPrefix.size());
}
