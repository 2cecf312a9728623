// Whether a socket can be bound at an "ipc://" endpoint, decided before a
// messaging library gets the chance to end the process over it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "kelo_core/IpcPath.h"
#include "support/TempDir.h"

namespace {

// Leaves a socket file behind, as a dead instance would.
void leaveSocketFile(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST(IpcPath, BindableEndpoints) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/a_directory");
    dir.write("a_file", "x");
    leaveSocketFile(dir.path() + "/stale");

    struct Case {
        std::string endpoint;
        bool bindable;
        std::string why;
    };
    const Case kCases[] = {
        {"ipc://" + dir.path() + "/free", true, ""},
        {"ipc://" + dir.path() + "/stale", true, ""},
        {"ipc://" + dir.path() + "/a_directory", false, "exists and is not a socket"},
        {"ipc://" + dir.path() + "/a_file", false, "exists and is not a socket"},
        {"ipc://" + dir.path() + "/missing/sock", false, "is not a directory"},
        {"ipc://" + dir.path() + "/" + std::string(120, 'n'), false, "does not fit a socket address"},
        {"tcp://127.0.0.1:5555", true, ""},
    };
    for (const auto& c : kCases) {
        std::string why;
        EXPECT_EQ(ipc_endpoint_bindable(c.endpoint, why), c.bindable) << c.endpoint;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.endpoint << ": " << why;
    }
}

}  // namespace
