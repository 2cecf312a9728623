// Preloaded into a program under test (LD_PRELOAD): its fork() returns to the
// parent only once a stop signal (SIGTERM, SIGINT or SIGHUP) is pending there,
// or after kHoldLimitMs. A test that sends the signal as soon as the child
// shows lands it in the instant after fork(), before the parent has done
// anything with the child's pid; a parent that takes the signal at once runs
// its handler inside the hold.
#include <dlfcn.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

namespace {

constexpr long kPollMs = 5;
// Only reached when the test never sends the signal.
constexpr long kHoldLimitMs = 30000;

bool stopPending() {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        if (::sigismember(&pending, sig) == 1) return true;
    }
    return false;
}

}  // namespace

extern "C" pid_t fork() {
    using Fork = pid_t (*)();
    static const auto next = reinterpret_cast<Fork>(::dlsym(RTLD_NEXT, "fork"));
    const pid_t pid = next();
    if (pid <= 0) return pid;
    const timespec step{0, kPollMs * 1000000L};
    for (long waited = 0; waited < kHoldLimitMs && !stopPending(); waited += kPollMs)
        ::nanosleep(&step, nullptr);
    return pid;
}
