#include "kelo_core/IpcPath.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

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
    // With no slash the socket lies in the working directory, and with a slash at 0 it lies in the
    // root, so there is no directory to make.
    if (slash == std::string::npos || slash == 0) return;
    // Visits each prefix that ends before a slash; for /tmp/vorda/s it tries /, /tmp and
    // /tmp/vorda. mkdir failures, such as a directory that already exists, are ignored.
    for (size_t at = 1; at != std::string::npos && at <= slash; at = path.find('/', at + 1)) {
        ::mkdir(path.substr(0, at).c_str(), 0755);
    }
}

bool ipc_endpoint_bindable(const std::string& endpoint, std::string& why) {
    static const std::string kIpc = "ipc://";
    if (endpoint.compare(0, kIpc.size(), kIpc) != 0) return true;
    const std::string path = endpoint.substr(kIpc.size());
    // The path must leave room for the terminating NUL in sun_path.
    if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        why = "socket path of " + std::to_string(path.size()) + " bytes does not fit a socket address";
        return false;
    }
    struct stat st {};
    // lstat does not follow links, so a symlink at the path is reported as not a socket.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISSOCK(st.st_mode)) return true;
        why = path + " exists and is not a socket";
        return false;
    }
    if (errno != ENOENT) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    const auto slash = path.rfind('/');
    // The parent is checked with stat, which does follow links.
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = dir + " is not a directory";
        return false;
    }
    return true;
}
