// The real service keeps its log directory under --max_log_dir_mb: old files
// of earlier runs go at start-up, the files it writes and anyone else's stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "main/VordadFixture.h"
#include "support/Eventually.h"

namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kMiB = 1 << 20;

// Bytes of the service's regular files in `dir` (both its programs' names).
uintmax_t serviceLogBytes(const std::string& dir) {
    uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        const bool service = name.rfind("vordad.", 0) == 0 || name.rfind("parent.", 0) == 0;
        if (service && e.is_regular_file() && !e.is_symlink()) total += e.file_size();
    }
    return total;
}

TEST_F(VordadTest, OldLogFilesGoOnceTheDirectoryIsOverItsBudget) {
    const std::string logs = dir.path() + "/logs";
    fs::create_directories(logs);
    // Earlier runs' files, 14 MiB, and a file that is not the service's.
    const auto sized = [&](const std::string& name, uintmax_t bytes) {
        const std::string path = logs + "/" + name;
        { std::ofstream(path, std::ios::trunc); }
        fs::resize_file(path, bytes);
        return path;
    };
    for (int i = 0; i < 6; ++i)
        sized("vordad.host.user.log.INFO.20000101-00000" + std::to_string(i) + ".7", 2 * kMiB);
    sized("parent.host.user.log.INFO.20000101-000000.6", 2 * kMiB);
    const std::string other = sized("someone.else.log.INFO.20000101-000000.5", 10 * kMiB);

    auto proc = start(makeBinaryRoot(), {"--max_log_dir_mb=4"});
    ASSERT_TRUE(proc->waitForOutput("VORDA Initialized Successfully.", kStartMs)) << proc->output();
    EXPECT_TRUE(eventually([&] { return serviceLogBytes(logs) <= 4 * kMiB; }, kStartMs))
        << serviceLogBytes(logs) << " bytes";
    EXPECT_EQ(fs::file_size(other), 10 * kMiB);
    // The files being written stay, and their links lead to them.
    EXPECT_TRUE(fs::exists(logs + "/vordad.INFO"));
    EXPECT_TRUE(fs::exists(logs + "/parent.INFO"));
}

}  // namespace
