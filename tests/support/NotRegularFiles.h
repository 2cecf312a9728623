#pragma once

// What a local user can put where the service expects a regular file (a
// directory, a FIFO, a socket, a device node), for tests that check that such
// a path is refused at once rather than waited on.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>

enum class NotRegular { Directory, Fifo, Socket, Device };

// How each is named and told apart: the refusals' word for it
// (filebuffer::file_kind), its name in a table of tests, its file type.
struct NotRegularTraits {
    const char* kind;
    const char* testName;
    mode_t type;
};

inline NotRegularTraits traitsOf(NotRegular what) {
    switch (what) {
        case NotRegular::Directory:
            return {"directory", "Directory", S_IFDIR};
        case NotRegular::Fifo:
            return {"FIFO", "Fifo", S_IFIFO};
        case NotRegular::Socket:
            return {"socket", "Socket", S_IFSOCK};
        case NotRegular::Device:
            return {"character device", "DeviceNode", S_IFCHR};
    }
    return {"", "", 0};
}

inline const char* kindOf(NotRegular what) {
    return traitsOf(what).kind;
}

// For gtest's messages about a parameter.
inline void PrintTo(NotRegular what, std::ostream* os) {
    *os << kindOf(what);
}

// The name of its case in a table of tests.
inline std::string testNameOf(NotRegular what) {
    return traitsOf(what).testName;
}

// True when `path` still holds what placeNotRegular put there.
inline bool stillThere(NotRegular what, const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == traitsOf(what).type;
}

namespace notregular_detail {

// Binds a Unix socket at `path` and closes it: the socket file stays. The
// address goes through the directory's descriptor, so that a long temporary
// directory cannot overflow the 108 bytes of sun_path.
inline bool bindSocket(const std::string& path, std::string& whyNot) {
    const std::filesystem::path p(path);
    const int dir = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string via = "/proc/self/fd/" + std::to_string(dir) + "/" + p.filename().string();
    bool bound = false;
    if (dir >= 0 && fd >= 0 && via.size() < sizeof addr.sun_path) {
        std::memcpy(addr.sun_path, via.c_str(), via.size() + 1);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    if (!bound) whyNot = "cannot bind a socket at " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (dir >= 0) ::close(dir);
    return bound;
}

// A character device node of /dev/null's kind (1, 3). Making one needs the
// right to (root, CAP_MKNOD) and opening it a file system mounted without
// nodev; `allowed` is false where either is missing.
inline bool makeDevice(const std::string& path, std::string& whyNot, bool& allowed) {
    if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        allowed = errno != EPERM;
        whyNot = "cannot make a device node at " + path + ": " + std::strerror(errno);
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        allowed = errno != EACCES && errno != EPERM;
        whyNot = "a device node at " + path + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace notregular_detail

struct Placed {
    bool made = false;
    bool allowed = true;  // false: this machine does not let a test make it (skip the test)
    std::string whyNot;
};

// Puts `what` at `path`, whose directory exists:
//   const Placed placed = placeNotRegular(what, path);
//   if (!placed.allowed) GTEST_SKIP() << placed.whyNot;
//   ASSERT_TRUE(placed.made) << placed.whyNot;
inline Placed placeNotRegular(NotRegular what, const std::string& path) {
    Placed p;
    switch (what) {
        case NotRegular::Directory:
            p.made = ::mkdir(path.c_str(), 0700) == 0;
            if (!p.made) p.whyNot = "cannot make a directory at " + path + ": " + std::strerror(errno);
            break;
        case NotRegular::Fifo:
            p.made = ::mkfifo(path.c_str(), 0600) == 0;
            if (!p.made) p.whyNot = "cannot make a FIFO at " + path + ": " + std::strerror(errno);
            break;
        case NotRegular::Socket:
            p.made = notregular_detail::bindSocket(path, p.whyNot);
            break;
        case NotRegular::Device:
            p.made = notregular_detail::makeDevice(path, p.whyNot, p.allowed);
            break;
    }
    return p;
}

// Opens the FIFO at `path` for writing and closes it again, which lets an
// open for reading that waits for a writer go on.
inline void releaseFifoReader(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

// Runs `work` on a thread of its own; true when it ended within `deadline`.
// Work still running then is helped on by calling `unblock` until it ends
// (such as releaseFifoReader for an open blocked on a FIFO), so that a test
// of a fault that hangs fails rather than hanging the suite.
inline bool endsWithin(std::chrono::milliseconds deadline, const std::function<void()>& work,
                       const std::function<void()>& unblock) {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread runner([&] {
        work();
        done.set_value();
    });
    const bool inTime = ended.wait_for(deadline) == std::future_status::ready;
    while (ended.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) unblock();
    runner.join();
    return inTime;
}

// The reason SiblingLock (kelo_core/SiblingLock.h) gives when `what` is at
// its path `lockPath`: the system's for a directory, which cannot be opened
// at all, and the kind of anything else.
inline std::string lockRefusal(const std::string& lockPath, NotRegular what) {
    if (what == NotRegular::Directory) return "cannot open " + lockPath + ": Is a directory";
    return "cannot lock " + lockPath + ": not a regular file (" + kindOf(what) + ")";
}

// The cases of a table over what can be at a path (::testing::ValuesIn).
constexpr NotRegular kEveryNotRegular[] = {NotRegular::Directory, NotRegular::Fifo, NotRegular::Socket,
                                           NotRegular::Device};
