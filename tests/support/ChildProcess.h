#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// A program started for a test, its standard output and error going to one
// file. The destructor kills what is still running (the whole process group).
// A sanitizer report in the output, found when the process is reaped or
// killed, fails the running test: nothing else would look at it.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& outputFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The output so far.
    std::string output() const;
    // The waits below stretch `timeoutMs` by the test slow-down factor
    // (support/Slowdown.h): give the time an unloaded machine needs.
    // Waits until the output contains `text`; false after `timeoutMs`.
    bool waitForOutput(const std::string& text, int timeoutMs) const;
    // Waits for the process to end; false after `timeoutMs`. The status is
    // the raw waitpid status.
    bool wait(int timeoutMs, int& status);
    // The first child process of this process (0 when none within `timeoutMs`).
    pid_t firstChild(int timeoutMs) const;
    void kill(int sig);

private:
    void expectNoSanitizerReport() const;

    std::string program_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string outputFile_;
};
