/*
 * Starts a program as the leader of its own process group, with standard input from /dev/null,
 * standard output and error in one file, and this process's environment plus the given overrides.
 * The poll-based waits re-check every 20 ms through eventually(). When the process is reaped in
 * wait() or killed by the destructor, the output file is scanned for a sanitizer report. reaped_
 * records that the status was already taken, so the destructor neither kills nor waits on that pid
 * again.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "kelo_core/Helper.h"
#include "support/Eventually.h"

namespace {

// The environment of this process with `overrides` set, as "KEY=value" texts.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides) {
    // An inherited entry whose key is overridden is dropped, so each key appears once. An entry
    // without '=' uses its whole text as the key.
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        if (overrides.count(key) == 0) out.push_back(entry);
    }
    for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
    return out;
}

// The pointers point into `texts`, so `texts` must outlive the result and must not change size.
// The trailing nullptr ends the list that execve expects.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& outputFile)
    : program_(program), outputFile_(outputFile) {
    // Everything the child needs is made here: between fork and exec a
    // threaded parent's child may only make async-signal-safe calls, and
    // allocating is not one of them.
    std::vector<std::string> argTexts = {program};
    argTexts.insert(argTexts.end(), args.begin(), args.end());
    std::vector<std::string> envTexts = environmentWith(env);
    const std::vector<char*> argv = pointersTo(argTexts);
    const std::vector<char*> envp = pointersTo(envTexts);
    // O_TRUNC clears an earlier run's output, so the sanitizer scan sees only this run. With
    // O_CLOEXEC, only the dup2 copies at descriptors 0 to 2 survive exec in the child.
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        if (out >= 0) ::close(out);
        if (in >= 0) ::close(in);
        throw std::runtime_error("cannot open the output file " + outputFile);
    }

    // Both parent and child call setpgid, so the group exists before either side goes on;
    // kill(-pid_) then also reaches the program's own children. _exit(127) is taken only when
    // execve fails.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::dup2(in, STDIN_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
    if (pid_ < 0) throw std::runtime_error("fork failed");
    ::setpgid(pid_, pid_);
}

// SIGKILL cannot be caught, so the blocking waitpid returns. The direct kill also covers the case
// where the group signal did not reach the process.
ChildProcess::~ChildProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        expectNoSanitizerReport();
    }
}

// Markers are tried in array order and at most one failure is added. The excerpt starts at the
// beginning of the marker's line and is capped at 8000 characters.
void ChildProcess::expectNoSanitizerReport() const {
    // How each sanitizer starts a report; UBSan's line reads
    // "file:line:column: runtime error: ...".
    static constexpr const char* kMarkers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                               "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer",
                                               ": runtime error: "};
    const std::string out = output();
    for (const char* marker : kMarkers) {
        const size_t at = out.find(marker);
        if (at == std::string::npos) continue;
        const size_t from = out.rfind('\n', at);
        ADD_FAILURE() << program_ << " reported a sanitizer finding:\n"
                      << out.substr(from == std::string::npos ? 0 : from + 1, 8000);
        return;
    }
}

std::string ChildProcess::output() const {
    return filebuffer::read(outputFile_);
}

bool ChildProcess::waitForOutput(const std::string& text, int timeoutMs) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, timeoutMs, 20);
}

bool ChildProcess::wait(int timeoutMs, int& status) {
    // With WNOHANG, waitpid returns pid_ only once the process has ended; 0 means it is still
    // running.
    const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs, 20);
    if (!ended) return false;
    reaped_ = true;
    expectNoSanitizerReport();
    return true;
}

pid_t ChildProcess::firstChild(int timeoutMs) const {
    // This file lists, separated by spaces, the children of the process's main thread; the first
    // number read is the result.
    const std::string path = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
    pid_t child = 0;
    eventually(
        [&] {
            std::istringstream in(filebuffer::read(path));
            return static_cast<bool>(in >> child);
        },
        timeoutMs, 20);
    return child;
}

// Signals only the process, not its group.
void ChildProcess::kill(int sig) {
    ::kill(pid_, sig);
}
