// The devsim program itself: its arguments, its refusal of bad scene files,
// its client mode against a live devsim (the live one keeps its socket and
// answers), its pictures, and a client's request answered by a real vordad.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kelo_core/Helper.h"
#include "main/VordadFixture.h"
#include "sim/PacketLink.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace {

// A run that ends by itself: how long it may take on an unloaded machine.
constexpr int kExitMs = 5000;

// exitCode stays -1 when the program had to be killed because it ran out of time.
struct Ended {
    int exitCode = -1;
    std::string output;
};

// Runs a program to its end; exit code -1 when it did not end in time.
Ended run(const std::string& program, const std::vector<std::string>& args, const std::string& outputFile,
          int timeoutMs = kExitMs) {
    // The child gets no extra environment, and its output goes to outputFile, which output() reads
    // back.
    ChildProcess child(program, args, {}, outputFile);
    int status = 0;
    Ended r;
    if (child.wait(timeoutMs, status)) {
        // A run ended by a signal reports 128 plus the signal number, as a shell does: SIGTERM
        // (15) gives 143.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        // The exit code stays -1, and whatever the child wrote before it was killed is still
        // returned for the failure message.
        child.kill(SIGKILL);
    }
    r.output = child.output();
    return r;
}

Ended devsim(const TempDir& dir, const std::vector<std::string>& args, int timeoutMs = kExitMs) {
    // The counter gives every run in this test process its own output file, so a later run cannot
    // overwrite an earlier run's output while a failure is being reported.
    static int n = 0;
    return run(DEVSIM_PATH, args, dir.path() + "/run-" + std::to_string(n++) + ".txt", timeoutMs);
}

// A client's own sockets in the directory begin with "send-"; the tests expect none left once a
// client has ended.
std::set<std::string> clientSockets(const std::string& dir) {
    return namesStartingWith(dir, "send-");
}

struct JpegSize {
    int width = 0, height = 0;
};

// Returns nullopt for a missing or empty file, or for any JPEG that fails to decode in full.
std::optional<JpegSize> jpegSize(const std::string& path) {
    const std::string bytes = filebuffer::read(path);
    if (bytes.empty()) return std::nullopt;
    tjhandle h = tjInitDecompress();
    JpegSize s;
    int subsampling = 0, colourspace = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    bool ok =
        tjDecompressHeader3(h, data, bytes.size(), &s.width, &s.height, &subsampling, &colourspace) == 0;
    // The whole picture decodes, not only its header.
    std::vector<unsigned char> rgb(ok ? size_t(s.width) * size_t(s.height) * 3 : 0);
    // The buffer holds three bytes per pixel; a pitch of 0 tells TurboJPEG that rows are packed
    // with no padding.
    ok = ok && tjDecompress2(h, data, bytes.size(), rgb.data(), s.width, 0, s.height, TJPF_RGB, 0) == 0;
    // The handle is freed before either return, whether or not decoding succeeded.
    tjDestroy(h);
    if (!ok) return std::nullopt;
    return s;
}

TEST(DevsimArguments, ParsedWithTheirReasons) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string text;  // in the output
    };
    const std::string ipc = dir.path() + "/ipc";
    // Exit 0 is for help and version, and exit 2 is for any argument the parser refuses. For each
    // refusal, the output must name the argument and give the reason.
    const Case cases[] = {
        {{"--help"}, 0, "usage: devsim"},
        {{"--version"}, 0, "devsim 3."},
        {{"--bogus"}, 2, "'--bogus'"},
        {{"--dir"}, 2, "'--dir' requires an argument"},
        {{"stray"}, 2, "unexpected argument 'stray'"},
        {{"--duration=soon"}, 2, "--duration=soon: not a number of seconds"},
        {{"--log-max-mb=0"}, 2, "--log-max-mb=0: not a positive number of megabytes"},
        {{"--log-max-mb=-1"}, 2, "--log-max-mb=-1: not a positive number of megabytes"},
        {{"--log-max-mb=lots"}, 2, "--log-max-mb=lots: not a positive number of megabytes"},
        {{"--log-max-mb=1e-9"}, 2, "--log-max-mb=1e-9: less than one byte"},
        {{"--log-max-mb=2e9"}, 2, "--log-max-mb=2e9: more than the most, 1073741824 megabytes"},
        {{"--timeout=0", "send", "NON,APP,AI,4,1"}, 2, "--timeout=0"},
        {{"--send=SYNC_CON,APP"}, 2, "bad packet 'SYNC_CON,APP'"},
        {{"send"}, 2, "no packet given"},
        {{"--trace=x.txt"}, 2, "need --video"},
        {{"--snapshot-every=1"}, 2, "need --video"},
        // Both forms of a value, and every older option, are taken.
        {{"--dir", ipc, "--duration", "0.1", "--quiet", "--log-max-mb", "0.5"}, 0, ""},
        {{"--dir=" + ipc, "--duration=0.1", "--no-ack", "--no-camera", "--no-gimbal", "--camera", "--gimbal"},
         0,
         ""},
        {{"--dir=" + ipc, "--duration=0.1", "--video", "--lock-step", "--fast",
          "--trace=" + dir.path() + "/t.txt"},
         0,
         ""},
    };
    for (const Case& c : cases) {
        const Ended r = devsim(dir, c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.exitCode, c.exitCode) << joined << "\n" << r.output;
        // An empty expected text is always found, so only the exit code is checked for the last
        // three cases.
        EXPECT_NE(r.output.find(c.text), std::string::npos) << joined << "\n" << r.output;
    }
}

TEST(DevsimArguments, BadSceneFilesEndWithAClearLine) {
    TempDir dir;
    const std::string ipc = dir.path() + "/ipc";
    std::filesystem::create_directories(dir.path() + "/scene-dir");
    const std::string fifo = dir.path() + "/scene.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The comma before "}" on the second line is the error; that "}" sits at column 12, as the
    // expected message says.
    dir.write("syntax.json", "{\"subjects\": [\n  {\"id\": 1,}\n]}");
    // 2 << 20 is 2097152 bytes, twice the 1048576-byte limit named in the expected text.
    dir.write("big.json", std::string(2 << 20, ' '));
    dir.write("not-object.json", "[1, 2]");
    struct Case {
        std::string file;
        std::string text;
    };
    const Case cases[] = {
        {dir.path() + "/scene-dir", "a directory, not a scene file"},
        {"/dev/zero", "not a regular file"},
        {fifo, "not a regular file"},  // no writer: must not wait for one
        {dir.path() + "/syntax.json", "JSON syntax error: parse error at line 2, column 12"},
        {dir.path() + "/big.json", "2097152 bytes, larger than the 1048576 bytes a scene file may have"},
        {dir.path() + "/not-object.json", "not a JSON object"},
        {dir.path() + "/missing.json", "cannot open it: No such file or directory"},
    };
    for (const Case& c : cases) {
        // With a long duration, a scene file taken by mistake shows up as a run that outlasts
        // kExitMs (exit code -1), not as a quick exit 2.
        const Ended r = devsim(dir, {"--dir=" + ipc, "--video", "--scene=" + c.file, "--duration=30"});
        EXPECT_EQ(r.exitCode, 2) << c.file << "\n" << r.output;
        // Each message starts with the program name and the option as given, then the reason.
        EXPECT_NE(r.output.find("devsim: --scene=" + c.file + ": " + c.text), std::string::npos)
            << c.file << "\n"
            << r.output;
    }
}

class DevsimClient : public ::testing::Test {
protected:
    // Starts a live devsim that logs its packets to a file, and waits until its socket answers
    // before any test sends to it.
    void SetUp() override {
        live_ = std::make_unique<ChildProcess>(
            DEVSIM_PATH, std::vector<std::string>{"--dir=" + ipc_, "--log=" + dir_.path() + "/packets.log"},
            std::map<std::string, std::string>{}, dir_.path() + "/live.txt");
        ASSERT_TRUE(eventually([&] { return devsim::PacketLink::socketAlive(ipc_ + "/9999.sock"); }, kExitMs))
            << live_->output();
    }
    // Each test's clients must have left the live devsim running and cleaned up their own sockets.
    // It then ends on SIGTERM with exit 0 and removes its socket.
    void TearDown() override {
        // The live one went through every client untouched.
        EXPECT_TRUE(devsim::PacketLink::socketAlive(ipc_ + "/9999.sock"));
        EXPECT_TRUE(clientSockets(ipc_).empty());
        live_->kill(SIGTERM);
        int status = 0;
        ASSERT_TRUE(live_->wait(kExitMs, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << live_->output();
        EXPECT_FALSE(std::filesystem::exists(ipc_ + "/9999.sock"));
    }

    TempDir dir_;
    // This relies on dir_ being declared before ipc_, so that dir_ already exists when ipc_ is
    // built from its path.
    std::string ipc_ = dir_.path() + "/ipc";
    std::unique_ptr<ChildProcess> live_;
};

TEST_F(DevsimClient, RequestIsAnsweredAndPrintedDecoded) {
    // The packet is given as type, sender, receiver, cmdset and cmdid, as the first printed line
    // below shows.
    const Ended r = devsim(dir_, {"send", "--dir", ipc_, "SYNC_CON,APP,PC,4,1"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("APP -> PC, set=AI 4 (0x4), id=1 (0x1), PktType=SYNC_CON"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("PC -> APP, set=AI 4 (0x4), id=1 (0x1), PktType=ACK"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Msg = answer"), std::string::npos) << r.output;
    // The live one's packet lines went to its log file, not its terminal.
    EXPECT_NE(filebuffer::read(dir_.path() + "/packets.log").find("APP -> PC"), std::string::npos);
    // The live devsim's terminal output must not hold the packet lines that went to its log.
    EXPECT_EQ(live_->output().find("APP -> PC"), std::string::npos);
}

TEST_F(DevsimClient, SendOptionTalksToTheLiveOneAndASecondRouterIsRefused) {
    // --send with a live router in the directory is a client's request too.
    const Ended sent = devsim(dir_, {"--dir=" + ipc_, "--send=SYNC_CON,APP,CAMERA,CAMERA,0x1c8"});
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_NE(sent.output.find("CAMERA -> APP"), std::string::npos) << sent.output;

    // Given the live one's log too, it leaves that as it was: the live one
    // may only have added to it.
    const std::string log = dir_.path() + "/packets.log";
    // The test waits until the live devsim has logged the answer before taking a copy, so that
    // later lines it writes can only follow the copy.
    ASSERT_TRUE(eventually([&] { return filebuffer::read(log).find("CAMERA -> APP") != std::string::npos; }));
    const std::string before = filebuffer::read(log);
    // A second simulator, not a client, in the same directory must be refused with exit 2 before
    // it touches the shared log.
    const Ended second = devsim(dir_, {"--dir=" + ipc_, "--video", "--log=" + log});
    EXPECT_EQ(second.exitCode, 2) << second.output;
    EXPECT_NE(second.output.find("devsim: a simulator is already running on " + ipc_ + "/9999.sock"),
              std::string::npos)
        << second.output;
    // Only a prefix is compared, since the live devsim may still append lines of its own.
    EXPECT_EQ(filebuffer::read(log).substr(0, before.size()), before);
}

TEST_F(DevsimClient, UnansweredRequestEndsNonZeroAfterItsTimeout) {
    // Nobody plays the service here: the request is passed on and never answered.
    const Ended r = devsim(dir_, {"send", "--dir=" + ipc_, "--timeout=0.3", "SYNC_CON,APP,AI,4,1"});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("no answer to SEQ="), std::string::npos) << r.output;
}

// --request beside a live devsim: its camera answers, decoded; a request
// nobody answers prints "no answer" and ends non-zero.
TEST_F(DevsimClient, RequestOptionPrintsTheDecodedAnswer) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"--request=SYNC_CON,AI,CAMERA,4,464"},
         0,
         {"answer: SEQ=0x", ", descriptor=0x28, code=0, reason=\"\", payload=00"}},
        // A short zoom command, refused by the camera with code 11.
        {{"--request=SYNC_CON,AI,CAMERA,4,460,00"},
         0,
         {", descriptor=0x88, code=11, reason=\"\", payload=(none)"}},
        // In order, each answered.
        {{"--request=SYNC_CON,AI,CAMERA,4,452", "--request=SYNC_CON,AI,CAMERA,4,453"},
         0,
         {"descriptor=0x08, code=0", "descriptor=0x08, code=0"}},
        {{"--timeout=0.3", "--request=SYNC_CON,APP,AI,4,1"}, 1, {"no answer"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--dir=" + ipc_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ended r = devsim(dir_, args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << "\n" << r.output;
        // Each search starts after the end of the previous match, so the lines must appear in the
        // order listed.
        size_t at = 0;
        for (const std::string& line : c.lines) {
            at = r.output.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << r.output;
            at += line.size();
        }
    }
}

TEST(DevsimClientAlone, NoSimulatorIsAClearFailure) {
    TempDir dir;
    const Ended r = devsim(dir, {"send", "--dir=" + dir.path(), "SYNC_CON,APP,AI,4,1"});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("no simulator is running at " + dir.path() + "/9999.sock"), std::string::npos)
        << r.output;
    // Even when it fails, the client leaves no socket of its own behind.
    EXPECT_TRUE(clientSockets(dir.path()).empty());
}

TEST(DevsimPictures, SnapshotAndStatusFilesInTheRunDirectory) {
    TempDir dir;
    const std::string ipc = dir.path() + "/ipc";
    // Snapshots every 0.2 s during a 1.5 s run, so several are taken. The status file is written
    // where --status says.
    const Ended r = devsim(dir, {"--dir=" + ipc, "--video", "--snapshot-every=0.2",
                                 "--status=" + dir.path() + "/status", "--duration=1.5", "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // By default beside the socket directory, in the run directory.
    const auto size = jpegSize(dir.path() + "/snapshot.jpg");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1920);
    EXPECT_EQ(size->height, 1080);
    const std::string status = filebuffer::read(dir.path() + "/status");
    // rfind from position 0 succeeds only when the status file starts with this text.
    EXPECT_EQ(status.rfind("devsim: fps=", 0), 0u) << status;
    // With no commands sent, pan and pitch stay at 0, the zoom at 1 and the view at the whole
    // picture.
    EXPECT_NE(status.find(" pan=0.00 pitch=0.00 zoom=1.00 view=[0.000 0.000 1.000 1.000]"), std::string::npos)
        << status;
}

class DevsimWithVordad : public VordadTest {};

TEST_F(DevsimWithVordad, ClientReadsTheServicesVersionThroughTheLiveSimulator) {
    const auto live = std::make_unique<ChildProcess>(
        DEVSIM_PATH, std::vector<std::string>{"--dir=" + dir.path(), "--log=" + dir.path() + "/packets.log"},
        std::map<std::string, std::string>{}, dir.path() + "/devsim.txt");
    ASSERT_TRUE(
        eventually([&] { return devsim::PacketLink::socketAlive(dir.path() + "/9999.sock"); }, kExitMs));
    // The service starts only once the simulator's socket is up, so its link has something to talk
    // to.
    const auto vordad = start(makeBinaryRoot());
    // The service answers once it has started.
    Ended r;
    // Retries every 200 ms for up to kStartMs, since the service answers only after it has
    // started. r keeps the last attempt for the failure message.
    ASSERT_TRUE(eventually(
        [&] {
            r = devsim(dir, {"send", "--dir=" + dir.path(), "--timeout=1", "SYNC_CON,APP,AI,4,1"});
            return r.exitCode == 0;
        },
        kStartMs, 200))
        << r.output << "\n"
        << vordad->output();
    EXPECT_NE(r.output.find("AI -> APP, set=AI 4 (0x4), id=1 (0x1), PktType=ACK"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Payload = b9 01 00 03"), std::string::npos) << r.output;

    // The simulator still serves the service: its next query is answered too.
    const Ended again = devsim(dir, {"send", "--dir=" + dir.path(), "SYNC_CON,APP,AI,4,1"});
    EXPECT_EQ(again.exitCode, 0) << again.output;
}

// --request on devsim's own link, started before the service: sent once the
// service is heard from, its answer printed, and the simulator goes on.
TEST_F(DevsimWithVordad, RequestOnItsOwnLinkWaitsForTheService) {
    // The scaled start time is turned into whole seconds plus one, so the timeout is never shorter
    // than the service may take: 3500 ms gives 4 s.
    const int waitS = testsupport::scaledMs(kStartMs) / 1000 + 1;
    auto live = std::make_unique<ChildProcess>(
        DEVSIM_PATH,
        std::vector<std::string>{"--dir=" + dir.path(), "--quiet", "--timeout=" + std::to_string(waitS),
                                 "--request=SYNC_CON,CAMERA,AI,4,451,0201"},
        std::map<std::string, std::string>{}, dir.path() + "/devsim.txt");
    ASSERT_TRUE(
        eventually([&] { return devsim::PacketLink::socketAlive(dir.path() + "/9999.sock"); }, kExitMs));
    const auto vordad = start(makeBinaryRoot());
    // The request waits for the service to be heard from, then prints its answer.
    ASSERT_TRUE(live->waitForOutput("answer: ", kStartMs)) << live->output() << "\n" << vordad->output();
    EXPECT_NE(live->output().find(", descriptor=0x08, code=0, reason=\"\", payload=(none)"),
              std::string::npos)
        << live->output();
    // The service's own output must show that it handled the request's payload.
    EXPECT_TRUE(vordad->waitForOutput("Unkonwn Key: 2", kExitMs)) << vordad->output();
    // After the answer the simulator keeps running, so it has to be stopped, and it must then end
    // with exit 0.
    live->kill(SIGTERM);
    int status = 0;
    ASSERT_TRUE(live->wait(kExitMs, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << live->output();
}

// Looks for any pixel that is strongly red and blue with little green. A file that does not decode
// gives false.
bool magentaIn(const std::string& path) {
    const std::string bytes = filebuffer::read(path);
    tjhandle h = tjInitDecompress();
    int w = 0, ht = 0, ss = 0, cs = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    bool found = false;
    if (tjDecompressHeader3(h, data, bytes.size(), &w, &ht, &ss, &cs) == 0) {
        std::vector<unsigned char> rgb(size_t(w) * size_t(ht) * 3);
        if (tjDecompress2(h, data, bytes.size(), rgb.data(), w, 0, ht, TJPF_RGB, 0) == 0) {
            // The bound i + 2 keeps all three bytes of a pixel inside the buffer.
            for (size_t i = 0; i + 2 < rgb.size() && !found; i += 3)
                found = rgb[i] > 200 && rgb[i + 1] < 80 && rgb[i + 2] > 200;
        }
    }
    tjDestroy(h);
    return found;
}

TEST_F(DevsimWithVordad, OverlaySnapshotShowsTheServicesBoxes) {
    const auto live = std::make_unique<ChildProcess>(
        DEVSIM_PATH, std::vector<std::string>{"--dir=" + dir.path(), "--video", "--lock-step", "--quiet"},
        std::map<std::string, std::string>{}, dir.path() + "/devsim.txt");
    const auto vordad = start(makeBinaryRoot());
    const std::string out = dir.path() + "/overlay.jpg";
    // The first records of a slow service may come before its detectors
    // have run: take pictures until one shows the service's boxes.
    bool drawn = false;
    // Up to ten pictures are taken, stopping at the first one that shows a box.
    for (int attempt = 0; attempt < 10 && !drawn; ++attempt) {
        // overlaysnap gets a timeout of the scaled start time in whole seconds, and the run is
        // allowed kStartMs plus kExitMs before it is killed.
        const Ended r = run(OVERLAYSNAP_PATH,
                            {"--dir=" + dir.path(), "--out=" + out,
                             "--timeout=" + std::to_string(testsupport::scaledMs(kStartMs) / 1000)},
                            dir.path() + "/overlaysnap.txt", kStartMs + kExitMs);
        // Every attempt must succeed and give a 1920 x 1080 picture, even if the picture has no
        // box yet.
        ASSERT_EQ(r.exitCode, 0) << r.output << "\n" << vordad->output();
        const auto size = jpegSize(out);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, 1920);
        EXPECT_EQ(size->height, 1080);
        drawn = magentaIn(out);
    }
    EXPECT_TRUE(drawn) << "no box of the service drawn";
}

TEST(OverlaysnapArguments, ParsedWithTheirReasons) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string text;
    };
    // The last case has no service in the directory, so after 0.2 s it reports that no record came
    // from the display address and exits 1.
    const Case cases[] = {
        {{"--help"}, 0, "usage: overlaysnap"},
        {{"--version"}, 0, "overlaysnap 3."},
        {{"--bogus"}, 2, "'--bogus'"},
        {{"--every=-1"}, 2, "--every=-1"},
        {{"--dir", dir.path(), "--timeout", "0.2"},
         1,
         "no overlay record from ipc://" + dir.path() + "/ai_display"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case writes to its own numbered output file.
        const Ended r = run(OVERLAYSNAP_PATH, c.args, dir.path() + "/o" + std::to_string(n++) + ".txt");
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << "\n" << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args[0] << "\n" << r.output;
    }
}

}  // namespace
