// Whole-file replacement and removal of the file helpers, on real files in a
// temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "kelo_core/Helper.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The names in `dir`, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps only the permission bits (setuid, setgid, sticky and the owner, group and other rwx bits),
// dropping the file-type bits, so a regular file with rw-r--r-- compares equal to 0644. If stat
// fails, a test failure is recorded and the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sets the process's umask for one scope.
class Umask {
public:
    // ::umask returns the mask it replaces. That mask is kept so the destructor can restore it;
    // otherwise every later test in the process would create files under this scope's mask.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

struct WriteCase {
    const char* name;
    const char* before;  // nullptr: no file at the path
    std::string content;
    bool sync;
};

// gtest prints a parameter through this overload, so a failure names the case instead of dumping
// the struct's bytes.
void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class FileWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(FileWrite, LeavesExactlyTheNewContentWithItsModeAndNoTemporaryFile) {
    const WriteCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.path() + "/settings.json";
    // With before null, nothing is written first, so the NewFile case checks creation, not
    // replacement. LongerOldFile checks that none of the old 16 bytes survive behind "short".
    if (c.before) dir.write("settings.json", c.before);
    // A strict umask must not make the file unreadable to others.
    const Umask strict(077);
    // Under umask 077 a file created with the usual 0666 request would end up 0600. The mode check
    // below passes only if the written file is 0644 despite the mask.
    std::string error;
    ASSERT_TRUE(filebuffer::write(path, c.content, c.sync, &error)) << error;
    EXPECT_EQ(filebuffer::read(path), c.content);
    EXPECT_EQ(modeOf(path), 0644u);
    // The directory must hold settings.json alone, so no temporary file made during the write may
    // be left behind.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"});
}

// The name generator turns each case's name into its test name, so a failing instance reads as,
// say, .../NewFile.
INSTANTIATE_TEST_SUITE_P(Cases, FileWrite,
                         ::testing::Values(WriteCase{"NewFile", nullptr, "{\"a\": 1}\n", true},
                                           WriteCase{"LongerOldFile", "0123456789abcdef", "short", true},
                                           WriteCase{"EmptyContent", "old", "", true},
                                           WriteCase{"BinaryContent", "old", std::string("a\0b\xff", 4),
                                                     true},
                                           WriteCase{"WithoutSync", "old", "new", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileWriteFailure, PathTakenByADirectoryKeepsItAndLeavesNoTemporaryFile) {
    TempDir dir;
    // Writing a file inside settings.json makes that path a non-empty directory, so the write
    // cannot replace it. The error is expected to name the rename step.
    dir.write("settings.json/inside", "kept");
    std::string error;
    EXPECT_FALSE(filebuffer::write(dir.path() + "/settings.json", "new", true, &error));
    EXPECT_NE(error.find("rename"), std::string::npos) << error;
    EXPECT_EQ(filebuffer::read(dir.path() + "/settings.json/inside"), "kept");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(FileWriteFailure, MissingDirectoryIsReported) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(filebuffer::write(dir.path() + "/absent/settings.json", "new", true, &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    // The write reports the missing parent directory and does not create it.
    EXPECT_FALSE(fs::exists(dir.path() + "/absent"));
}

// A link at the path is replaced, never written through: the file it points
// to may be anyone's.
TEST(FileWriteLink, ReplacesTheLinkAndLeavesItsTarget) {
    TempDir dir;
    const std::string target = dir.write("other.txt", "someone else's");
    const std::string path = dir.path() + "/settings.json";
    // settings.json starts as a symbolic link to other.txt in the same directory.
    fs::create_symlink(target, path);
    ASSERT_TRUE(filebuffer::write(path, "new", true));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(filebuffer::read(path), "new");
    EXPECT_EQ(filebuffer::read(target), "someone else's");
}

struct RemoveCase {
    const char* name;
    bool ok;
    bool goneAfter;
};

void PrintTo(const RemoveCase& c, std::ostream* os) {
    *os << c.name;
}

class PathRemove : public ::testing::TestWithParam<RemoveCase> {
protected:
    // Makes the case's entry at `path`.
    void make(const TempDir& dir, const std::string& path) {
        // The case name picks what to create. "Nothing" matches no branch, so the path stays
        // absent, and removing an absent path must still succeed.
        const std::string kind = GetParam().name;
        // Since path is dir.path() + "/entry", this writes the regular file at exactly the path
        // under test.
        if (kind == "File") dir.write("entry", "bytes");
        if (kind == "Directory") fs::create_directory(path);
        // The target gets a fixed name, so the check at the end of the test can find it and
        // confirm it was left alone.
        if (kind == "Link") fs::create_symlink(dir.write("target", "kept"), path);
        if (kind == "DanglingLink") fs::create_symlink(dir.path() + "/absent", path);
    }
};

TEST_P(PathRemove, RemovesFilesAndLinksOnly) {
    TempDir dir;
    const std::string path = dir.path() + "/entry";
    make(dir, path);
    std::string error;
    EXPECT_EQ(helper::path_remove(path, &error), GetParam().ok) << error;
    EXPECT_EQ(error.empty(), GetParam().ok) << error;
    // symlink_status looks at the entry itself without following it, so a dangling link counts as
    // present. Plain exists(path) would call a dangling link gone before removal.
    EXPECT_EQ(!fs::exists(fs::symlink_status(path)), GetParam().goneAfter);
    // A link's target is never touched.
    if (fs::exists(dir.path() + "/target")) {
        EXPECT_EQ(filebuffer::read(dir.path() + "/target"), "kept");
    }
}

// Directory is the only case where removal fails and the entry stays.
INSTANTIATE_TEST_SUITE_P(Cases, PathRemove,
                         ::testing::Values(RemoveCase{"File", true, true}, RemoveCase{"Nothing", true, true},
                                           RemoveCase{"Link", true, true},
                                           RemoveCase{"DanglingLink", true, true},
                                           RemoveCase{"Directory", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
