// Starts the real vordad on binary roots whose configuration or enum file is
// one the loaders refuse, and checks that the worker stops at once with a line
// saying why, instead of hanging or exhausting memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "main/VordadFixture.h"

namespace {

// Concatenates `text` `times` times; the deep case calls it with 20000 to build matching runs of
// openers and closers.
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Rewrites one value of the configuration file at `path`.
std::function<void(const std::string&)> withPrivateServerKey(const char* key, nlohmann::json value) {
    // The returned lambda reparses the file and sets `AIPrivateServer/<key>`, so every other value
    // stays as bundled and only that one key is wrong.
    return [key, value](const std::string& path) {
        auto doc = nlohmann::json::parse(filebuffer::read(path));
        doc["AIPrivateServer"][key] = value;
        std::ofstream(path, std::ios::trunc) << doc.dump(2);
    };
}

// Putting a FIFO where the file was means a reader that opened it blindly would block. The ASSERT
// leaves only this helper, so the caller checks it with ASSERT_NO_FATAL_FAILURE.
void replaceWithFifo(const std::string& path) {
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

TEST_F(VordadTest, RefusedConfigurationOrEnumFileStopsTheWorker) {
    struct Case {
        const char* name;
        const char* file;  // relative to the binary root
        std::function<void(const std::string& path)> spoil;
        std::vector<std::string> expected;  // in order; "<path>" stands for the file's path
    };
    const Case kCases[] = {
        {"configuration nested 20000 deep",
         "config/common/default.json",
         [](const std::string& path) {
             // The bundled configuration with one more key holding the deep
             // value, so that only the depth is wrong with it.
             std::string text = filebuffer::read(path);
             // The last '}' closes the top-level object. Inserting before it adds one key:
             // `{"x":1}` becomes `{"x":1, "Deep": {"a":{"a":…1}}}`.
             const size_t end = text.rfind('}');
             ASSERT_NE(end, std::string::npos);
             // 20000 `{"a":` openers, then 1, then 20000 closers: valid JSON, but far deeper than
             // the 64 levels the expected message names.
             text.insert(end, R"(, "Deep": )" + repeat(R"({"a":)", 20000) + "1" + repeat("}", 20000));
             std::ofstream(path, std::ios::trunc) << text;
         },
         {"configuration file <path> does not load: nesting deeper than 64 levels", "cannot load <path>"}},
        {"configuration file is a FIFO",
         "config/common/default.json",
         replaceWithFifo,
         {"configuration file <path> cannot be read: not a regular file (FIFO)", "cannot load <path>"}},
        {"private port out of range",
         "config/common/default.json",
         withPrivateServerKey("port", 70000),
         {"AIPrivateServer/port = 70000 is no TCP port: 1..65535, or 0 for a free one"}},
        {"private host that is not one value",
         "config/common/default.json",
         withPrivateServerKey("host", nlohmann::json::array({"127.0.0.1", "127.0.0.2"})),
         {"Check failed", "AIPrivateServer/host: "}},
        {"HTTP server on without its loop count",
         "config/common/default.json",
         [](const std::string& path) {
             // HTTP is switched on but `loops` is removed, so the HttpServer constructor's check
             // on that key is what fails.
             auto doc = nlohmann::json::parse(filebuffer::read(path));
             doc["HttpServer"]["enable"] = true;
             doc["HttpServer"].erase("loops");
             std::ofstream(path, std::ios::trunc) << doc.dump(2);
         },
         {"HttpServer ctor", "Check failed", "HttpServer/loops"}},
        {"enum file is a FIFO",
         "config/common/enum.json",
         replaceWithFifo,
         {"enum file <path> cannot be read: not a regular file (FIFO)", "cannot read enum file <path>"}},
    };
    // The root is built once and copied for each case, so every case spoils a fresh tree of its
    // own.
    const std::string pristine = makeBinaryRoot();
    int index = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string root = dir.path() + "/case" + std::to_string(index++);
        std::filesystem::copy(pristine, root, std::filesystem::copy_options::recursive);
        const std::string path = root + "/" + c.file;
        // Stops this test if the spoil step's own assertion failed, rather than starting the
        // service on a root left unspoiled.
        ASSERT_NO_FATAL_FAILURE(c.spoil(path));

        const auto t0 = std::chrono::steady_clock::now();
        auto proc = start(root);
        int status = 0;
        // The process must end within kStartMs; a hang fails here, with the output shown.
        ASSERT_TRUE(proc->wait(kStartMs, status)) << proc->output();
        // Records each case's time to exit in milliseconds, under the case's name.
        RecordProperty(
            std::string(c.name) + " ms",
            static_cast<int>(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()));
        const std::string out = proc->output();
        std::vector<std::string> lines;
        // Replaces the first "<path>" (6 characters) with the spoilt file's full path.
        for (std::string text : c.expected) {
            const size_t at = text.find("<path>");
            if (at != std::string::npos) text.replace(at, 6, path);
            lines.push_back(text);
        }
        // Every case ends with the parent reporting its worker killed by signal 6, after the
        // case's own lines.
        lines.push_back("child signal with SignalCode 6");
        expectInOrder(out, lines);
        // The success line must be absent in every case.
        EXPECT_EQ(out.find("VORDA Initialized Successfully."), std::string::npos) << out;
    }
}

}  // namespace
