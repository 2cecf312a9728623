#include "main/Startup.h"

#include <execinfo.h>
#include <fcntl.h>
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

#include "Command/register_ai_handler.h"
#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Device/GimbalInit.h"
#include "Http/HttpServer.h"
#include "Modules/FrameBindings.h"
#include "Pipelines/PipelineStores.h"
#include "Proto/TransceiverLocal.h"
#include "Server/AIPrivateServer.h"
#include "Settings/AiOptions.h"
#include "Settings/USettingsPB.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/Helper.h"
#include "kelo_core/IpcPath.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/FrameReader.h"
#include "kelo_util/Logging.h"
#include "kelo_util/Messaging.h"
#include "kelo_util/NetworkStore.h"
#include "kelo_util/ParamCfg.h"
#include "kelo_util/ParamStore.h"
#include "main/Flags.h"
#include "main/Version.h"
#include "main/Wiring.h"

namespace {

// The key identifier handed to the configuration loader; it names which key
// the device would use for an enciphered file (the stand-in has no cipher).
constexpr int kConfigKeyId = 0;
constexpr int kMonitorHandlerId = 1;
const char* const kMonitorEndpoint = "ipc:///log/ai_monitor";
constexpr int kBinaryRootSlot = 0;
const char* const kJsonConfig = "/config/common/default.json";
const char* const kEncipheredConfig = "/config/common/default.ep";
constexpr int kUserdataRootSlot = 1;
// The program name of the supervising parent's log files.
const char* const kParentLogName = "parent";

// The name glog gives a program's files: the last part of its path.
std::string programShortName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
// Held locked by the running worker, so that a second instance cannot take
// over the socket directory's endpoints.
const char* const kInstanceLock = "vordad.lock";
// Signals the parent passes on to its worker before waiting for it to end.
constexpr int kForwardedSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The parent's view of its worker, for its signal handler.
volatile sig_atomic_t g_workerPid = 0;
volatile sig_atomic_t g_stopAsked = 0;
pid_t g_parentPid = 0;

void loadParamStore(const std::string& binaryRoot, const std::string& prefix, bool landscape) {
    const auto cfg = singleton_ParamCfg();
    const std::string path = binaryRoot + "/" + cfg->select_single(prefix + "/relativePath", true, "");
    const bool encrypt = cfg->select_single<bool>(prefix + "/encrypt", true, false);
    const int secretId = cfg->select_single<int>(prefix + "/secret_id", true, 0);
    singleton_ParamStore(path, encrypt, secretId, landscape);
}

void configGlobalPath(std::string& binaryRoot) {
    LOG(WARNING) << "Config Global Path";
    binaryRoot = FLAGS_binaryRootPath;
    std::string userdataRoot = FLAGS_userdataRootPath;
    CHECK(not binaryRoot.empty());
    CHECK(not userdataRoot.empty());
    binaryRoot = strip_one_slash(binaryRoot);
    userdataRoot = strip_one_slash(userdataRoot);
    GlobalPathCfg::set(kBinaryRootSlot, binaryRoot);
    GlobalPathCfg::set(kUserdataRootSlot, userdataRoot);
    LOG(WARNING) << "Binary path: " << binaryRoot;
    LOG(WARNING) << "Userdata path: " << userdataRoot;
}

void loadConfiguration(const std::string& binaryRoot) {
    LOG(WARNING) << "ParamCfg Config";
    register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
    register_DatabaseProducer("json", produce_DatabaseJson);
    bool encrypted = false;
    std::string cfgfile = find_config_file(binaryRoot, encrypted);
    if (encrypted) {
        LOG(WARNING) << "cannot find " << binaryRoot << kJsonConfig;
        if (cfgfile.empty()) cfgfile = binaryRoot + kEncipheredConfig;
    }
    CHECK(helper::path_exists(cfgfile)) << "cannot find " << cfgfile;
    LOG(WARNING) << "loading configure file from " << cfgfile;
    // A file that does not load would otherwise surface later as a missing key.
    CHECK(init_ParamCfg(cfgfile, encrypted, kConfigKeyId)) << "cannot load " << cfgfile;
    LOG(WARNING) << "ParamCfg init successfully.";
}

void loadEnums(const std::string& binaryRoot) {
    LOG(WARNING) << "Load Enum Configuration";
    const auto cfg = singleton_ParamCfg();
    const std::string file = binaryRoot + "/" + cfg->select_single("EnumFile/relativePath", true, "");
    CHECK(helper::path_exists(file));
    const bool encrypt = cfg->select_single<bool>("EnumFile/encrypt", true, false);
    const int secretId = cfg->select_single<int>("EnumFile/secret_id", true, 0);
    const auto store = singleton_EnumStore(file, encrypt, secretId);
    CHECK(store->loaded()) << "cannot read enum file " << file;
    LOG(WARNING) << "Load Enum Successfully.";
}

void initDevices() {
    LOG(WARNING) << "Init Devices";
    Camera::Instance();
    // Installed at once: only a status stored after the camera's first
    // answer can start the initial positioning, a round trip later.
    Gimbal::Instance()->set_init_positioning(
        [](bool landscape) { move_to_init_position(landscape, AiOptions::Instance()); });
    LOG(WARNING) << "register AI common commands";
    register_ai_other_handlers();
    LOG(WARNING) << "register AI aux commands";
    register_aux_handlers();
    LOG(WARNING) << "register AI options commands";
    register_options_handlers();
    LOG(WARNING) << "Devices Init Successfully.";
}

void startUp() {
    wire_layers();
    std::string binaryRoot;
    configGlobalPath(binaryRoot);
    loadConfiguration(binaryRoot);
    loadEnums(binaryRoot);

    LOG(WARNING) << "Load ParamStore for Landscape";
    loadParamStore(binaryRoot, "paramStoreHorizontal", true);
    LOG(WARNING) << "Load ParamStore for Landscape Successfully.";
    LOG(WARNING) << "Load ParamStore for Portrait";
    loadParamStore(binaryRoot, "paramStoreVertical", false);
    LOG(WARNING) << "Load ParamStore for Portrait Successfully.";

    LOG(WARNING) << "Init LogServer";
    init_LogServer();
    LOG(WARNING) << "Init LogServer Successfully.";

    LOG(WARNING) << "Init Transceiver";
    const auto transceiver = TransceiverLocal::Instance();
    transceiver->setOnCB();
    const auto cfg = singleton_ParamCfg();
    transceiver->set_log_options(cfg->select_single<bool>("LogOptions/showCommLatency", true, false),
                                 cfg->select_single<bool>("LogOptions/showCommDetail", true, false));
    LOG(WARNING) << "Init Transceiver Successfully.";

    LOG(WARNING) << "Load USettings.";
    USettingsPB::Instance();
    LOG(WARNING) << "Load USettings Successfully.";

    initDevices();

    LOG(WARNING) << "Init FrameReader";
    singleton_FrameReader()->set_view_mode(Camera::Instance()->is_landscape());
    LOG(WARNING) << "Init FrameReader Successfully.";

    LOG(WARNING) << "Collect NetworkDetail";
    // The reader refuses frames the networks could not take, before any is read.
    require_frame_bindings(*singleton_FrameReader(), *singleton_NetworkDetail());
    LOG(WARNING) << "Collect NetworkDetail Successfully.";

    LOG(WARNING) << "Init Network";
    singleton_NetworkStore();
    LOG(WARNING) << "Init Network Successfully.";

    LOG(WARNING) << "Init Task Pipelines";
    get_PipelineStores();
    LOG(WARNING) << "Task Pipelines Init Successfully.";

    LOG(WARNING) << "Init Http Server";
    singleton_HttpServer();
    LOG(WARNING) << "Http Server Init Successfully.";

    singleton_AIPrivateServer();
}

[[noreturn]] void mainLoop() {
    static std::atomic<int32_t> liveness{0};
    liveness.store(0);
    const auto reactor = singleton_ZmqReactor();
    Responder monitor(reactor, singleton_ZmqContext(), kMonitorEndpoint);
    monitor.add_handler(kMonitorHandlerId,
                        [](const std::string&) { return std::to_string(liveness.load()); });

    AIStatus* status = AIStatus::Instance();
    status->set_ready(true);
    status->notify_ai_ready(Device::CAMERA);

    while (true) {
        liveness.fetch_add(1);
        reactor->poll(1000);
        sleep_ms(1000);
    }
}

// The parent passes a stop signal on to its worker and then waits for it to
// end as usual, so that the worker never outlives its supervisor.
void forwardToWorker(int sig) {
    const int savedErrno = errno;
    g_stopAsked = 1;
    const pid_t worker = g_workerPid;
    if (worker > 0) {
        ::kill(worker, sig);
        errno = savedErrno;
        return;
    }
    // No worker (none yet, or the last one has ended): end as the signal would have.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

sigset_t forwardedSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kForwardedSignals) sigaddset(&set, sig);
    return set;
}

// Holds the forwarded signals back while it lives: one that arrives
// meanwhile stays pending and is taken when the destructor lets it through.
class ForwardedSignalsHeld {
public:
    ForwardedSignalsHeld() {
        const sigset_t set = forwardedSignalSet();
        ::sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~ForwardedSignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    ForwardedSignalsHeld(const ForwardedSignalsHeld&) = delete;
    ForwardedSignalsHeld& operator=(const ForwardedSignalsHeld&) = delete;

private:
    sigset_t previous_{};
};

void installForwarding() {
    struct sigaction sa {};
    sa.sa_handler = forwardToWorker;
    sigemptyset(&sa.sa_mask);
    for (const int sig : kForwardedSignals) ::sigaction(sig, &sa, nullptr);
}

// The worker ends with its parent, however the parent ends: otherwise an
// orphan keeps the packet link's socket and the next start is deaf. The
// worker comes out of the fork with the forwarded signals held (see
// startWorker) and takes them as plain stop signals from here on.
void dieWithParent() {
    for (const int sig : kForwardedSignals) ::signal(sig, SIG_DFL);
    const sigset_t forwarded = forwardedSignalSet();
    ::sigprocmask(SIG_UNBLOCK, &forwarded, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        LOG(ERROR) << "cannot tie the worker to its parent: " << std::strerror(errno);
    }
    // The parent may have died between the fork and the request above.
    if (::getppid() != g_parentPid) ::_exit(1);
}

// Locks the socket directory for the life of the worker. A second instance
// on the same directory stops here instead of taking over the endpoints of
// the one that runs. Socket files of a dead instance carry no lock and are
// simply bound afresh.
void lockSocketDirectory() {
    const std::string dir = ipc_dir();
    prepare_ipc_directory("ipc://" + dir + "/" + kInstanceLock);
    const std::string path = dir + "/" + kInstanceLock;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        // The link reports the unusable directory on its own; nothing to guard.
        LOG(ERROR) << "cannot open " << path << ": " << std::strerror(errno);
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        LOG(FATAL) << "another vordad is running on the socket directory " << dir << " (" << path
                   << " is locked)";
    }
    // The descriptor stays open, and the lock held, until the process ends.
}

void installSignalHandlers() {
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = segment_handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGSEGV, &sa, nullptr);
    // backtrace() loads its unwinder on first use; do that now, not inside the handler.
    void* frames[2];
    ::backtrace(frames, 2);
}

// Every session, socket and file the service holds is a descriptor; the soft
// limit is often far below what the system allows, so take all of it.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        LOG(ERROR) << "cannot raise the descriptor limit from " << before << ": " << std::strerror(errno);
    }
}

const char* const kUsage =
    "the on-device AI service of the gimbal camera.\n"
    "Usage: vordad --binaryRootPath=<dir> --userdataRootPath=<dir> [--glogLogDir=<dir>]\n"
    "              [--glogStderrThreshold=INFO|WARNING|ERROR|FATAL] [--max_log_dir_mb=<MiB>]\n"
    "The binary root holds config/ (deploy/ in the source tree); settings are written under the\n"
    "user-data root. $VORDA_IPC_DIR chooses the directory of the local sockets.\n"
    "--helpfull lists the logging library's flags too; --version prints the version.";

// gflags ends the process with status 1 after printing help, as if asking for
// it were an error; an operator's --help is answered and ends with 0.
void parseFlags(int* argc, char*** argv) {
    gflags::SetUsageMessage(kUsage);
    gflags::SetVersionString(GET_VERSION_STRING());
    gflags::ParseCommandLineNonHelpFlags(argc, argv, true);
    std::string help;
    if (gflags::GetCommandLineOption("help", &help) && help == "true") {
        // Only the service's own flags: the libraries' many flags are behind --helpfull.
        gflags::ShowUsageWithFlagsRestrict((*argv)[0], "main/Flags.");
        std::exit(0);
    }
    if (gflags::GetCommandLineOption("helpfull", &help) && help == "true") {
        gflags::ShowUsageWithFlags((*argv)[0]);
        std::exit(0);
    }
    gflags::HandleCommandLineHelpFlags();
}

// Writes a decimal number without the non-reentrant formatting functions.
size_t formatInt(int value, char* out) {
    char digits[16];
    size_t n = 0;
    unsigned v = value < 0 ? static_cast<unsigned>(-value) : static_cast<unsigned>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < sizeof digits);
    size_t at = 0;
    if (value < 0) out[at++] = '-';
    while (n) out[at++] = digits[--n];
    return at;
}

}  // namespace

int threshold_from_name(const std::string& name) {
    static const std::map<std::string, int> mapDesc2Type = {{"INFO", google::GLOG_INFO},
                                                            {"WARNING", google::GLOG_WARNING},
                                                            {"ERROR", google::GLOG_ERROR},
                                                            {"FATAL", google::GLOG_FATAL}};
    const auto it = mapDesc2Type.find(name);
    CHECK(it != mapDesc2Type.end()) << name;
    return it->second;
}

std::string strip_one_slash(const std::string& path) {
    if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

std::string find_config_file(const std::string& binaryRoot, bool& encrypted) {
    const std::string json = binaryRoot + kJsonConfig;
    encrypted = !helper::path_exists(json);
    if (!encrypted) return json;
    const std::string ep = binaryRoot + kEncipheredConfig;
    return helper::path_exists(ep) ? ep : std::string();
}

void segment_handler(int sig) {
    void* frames[10];
    const int n = ::backtrace(frames, 10);
    char line[48] = "Error: signal ";
    size_t len = std::strlen(line);
    len += formatInt(sig, line + len);
    line[len++] = ':';
    line[len++] = '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line, len);
    (void)ignored;
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    ::_exit(1);
}

void run_once(int argc, char** argv) {
    (void)argc;
    helper::glog_shutdown();
    helper::glog_init(argv[0], FLAGS_glogLogDir, threshold_from_name(FLAGS_glogStderrThreshold), 0);
    // Before the first thread starts, so that every thread takes the stop
    // signals as the main thread does.
    dieWithParent();
    // The worker keeps the log directory for both processes, never removing a
    // file either holds open; the parent forks and so starts no thread. Lives
    // as long as the process.
    static const auto keeper =
        helper::glog_keep_dir(FLAGS_max_log_dir_mb, {programShortName(argv[0]), kParentLogName},
                              {g_parentPid})
            .release();
    (void)keeper;
    installSignalHandlers();
    raiseDescriptorLimit();
    lockSocketDirectory();
    try {
        startUp();
        LOG(WARNING) << "VORDA Initialized Successfully.";
        mainLoop();
    } catch (const std::exception& e) {
        LOG(FATAL) << e.what();
    }
    std::abort();  // not reached: the main loop never ends
}

namespace {

// Forks the worker. A stop signal that arrives before the parent knows the
// worker's pid is held until it does and is then passed on: taken at once,
// it would end the parent, whose worker would then die of its parent's
// death, unreported.
pid_t startWorker(int argc, char** argv) {
    const ForwardedSignalsHeld held;
    const pid_t pid = ::fork();
    CHECK(pid >= 0) << "cannot fork the worker: " << std::strerror(errno);
    if (pid == 0) run_once(argc, argv);
    g_workerPid = pid;
    return pid;
}

// Waits for the worker to end and reaps it; returns its waitpid status. The
// worker is left a zombie, its pid still its own, until the parent has
// forgotten the pid with the stop signals held: a reaped pid may be given to
// another process, which a late stop signal must not reach.
int reapWorker(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        CHECK_EQ(errno, EINTR) << "cannot wait for the worker " << pid << ": " << std::strerror(errno);
    }
    const ForwardedSignalsHeld held;
    g_workerPid = 0;
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, 0);
    CHECK_EQ(reaped, pid) << "cannot reap the worker: " << std::strerror(errno);
    return status;
}

}  // namespace

int supervise(int argc, char** argv) {
    parseFlags(&argc, &argv);
    helper::glog_init(kParentLogName, FLAGS_glogLogDir, threshold_from_name(FLAGS_glogStderrThreshold), 0);
    LOG(WARNING) << global_inittime_str(9, false);
    g_parentPid = ::getpid();
    installForwarding();

    for (int loop = 0;; ++loop) {
        LOG(INFO) << "parent loop = " << loop;
        const int status = reapWorker(startWorker(argc, argv));
        if (WIFEXITED(status)) {
            LOG(ERROR) << "child exit with ExitCode " << WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            const char* text = ::strsignal(WTERMSIG(status));
            LOG(ERROR) << "child signal with SignalCode " << WTERMSIG(status) << ": " << (text ? text : "");
        } else {
            LOG(FATAL) << "unknown status: " << status;
        }
        LOG(WARNING) << "run_once end";

        if (GET_VERSION_ARRAY().back() != 0 || g_stopAsked) return 0;
        sleep_ms(2000);
    }
}
