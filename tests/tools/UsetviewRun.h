#pragma once

// One run of the settings viewer on a tree of its own (VORDA_APP_ROOT), its
// glog files kept out of the shared temporary directory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

struct UsetviewResult {
    int exitCode = -1;  // -1: ended by a signal, or did not end
    std::string output;
};

// The path the viewer reads under `appRoot`.
inline std::string usetviewBinaryPath(const std::string& appRoot) {
    return appRoot + "/app/private/ai/userSetting.pb.bin";
}

// Starts the viewer on `appRoot` with `args`; `scratch` holds its output and
// log files.
inline std::unique_ptr<ChildProcess> startUsetview(const std::string& appRoot, const std::string& scratch,
                                                   const std::vector<std::string>& args = {}) {
    const std::string logs = scratch + "/usetview-logs";
    std::filesystem::create_directories(logs);
    return std::make_unique<ChildProcess>(
        USETVIEW_PATH, args,
        std::map<std::string, std::string>{{"VORDA_APP_ROOT", appRoot}, {"GOOGLE_LOG_DIR", logs}},
        scratch + "/usetview-output.txt");
}

// Runs the viewer on `appRoot` to its end.
inline UsetviewResult runUsetview(const std::string& appRoot, const std::string& scratch,
                                  const std::vector<std::string>& args = {}) {
    const auto child = startUsetview(appRoot, scratch, args);
    ChildProcess& proc = *child;
    UsetviewResult result;
    int status = 0;
    // A few file operations, and at most the tool's 2 s wait for a lock
    // that another process holds; the wait only catches a hang.
    const bool ended = proc.wait(5000, status);
    EXPECT_TRUE(ended) << "usetview did not end";
    if (ended && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.output = proc.output();
    return result;
}
