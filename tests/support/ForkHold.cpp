// Preloaded into a program under test (LD_PRELOAD): its fork() returns to the
// parent only once a stop signal (SIGTERM, SIGINT or SIGHUP) is pending there,
// or after kHoldLimitMs. A test that sends the signal as soon as the child
// shows lands it in the instant after fork(), before the parent has done
// anything with the child's pid; a parent that takes the signal at once runs
// its handler inside the hold.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <initializer_list>

namespace {

// Only reached when the test never sends the signal.
constexpr int kHoldLimitMs = 30000;

// Waits until a stop signal is pending. A signalfd is readable while one of
// its signals is pending and blocked, and polling it takes nothing: the
// signal stays for the program. A signal the program does not block is
// delivered instead, which ends the wait too (or the program).
void holdUntilStopPending() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    const int fd = ::signalfd(-1, &stops, SFD_CLOEXEC);
    if (fd < 0) return;
    pollfd waiting{fd, POLLIN, 0};
    ::poll(&waiting, 1, kHoldLimitMs);
    ::close(fd);
}

}  // namespace

extern "C" pid_t fork() {
    using Fork = pid_t (*)();
    static const auto next = reinterpret_cast<Fork>(::dlsym(RTLD_NEXT, "fork"));
    const pid_t pid = next();
    if (pid > 0) holdUntilStopPending();
    return pid;
}
