#include "kelo_core/IpcPath.h"

#include <sys/stat.h>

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

void prepare_ipc_directory(const std::string& endpoint) {
    static const std::string kIpc = "ipc://";
    if (endpoint.compare(0, kIpc.size(), kIpc) != 0) return;
    const std::string path = endpoint.substr(kIpc.size());
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    for (size_t at = 1; at != std::string::npos && at <= slash; at = path.find('/', at + 1)) {
        ::mkdir(path.substr(0, at).c_str(), 0755);
    }
}
