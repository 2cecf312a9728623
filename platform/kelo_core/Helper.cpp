#include "kelo_core/Helper.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

namespace helper {

bool path_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace helper

namespace filebuffer {

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

}  // namespace filebuffer

namespace {
std::mutex g_pathsMutex;
std::map<int, std::string>& paths() {
    static std::map<int, std::string> p;
    return p;
}
}  // namespace

void GlobalPathCfg::set(int slot, const std::string& path) {
    std::lock_guard<std::mutex> lock(g_pathsMutex);
    paths()[slot] = path;
}

std::string GlobalPathCfg::get(int slot) {
    std::lock_guard<std::mutex> lock(g_pathsMutex);
    const auto it = paths().find(slot);
    return it == paths().end() ? std::string() : it->second;
}
