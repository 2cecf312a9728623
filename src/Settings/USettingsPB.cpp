#include "Settings/USettingsPB.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <google/protobuf/util/json_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Settings/OptionBase.h"
#include "Settings/SettingsFileLimit.h"
#include "kelo_core/Helper.h"
#include "kelo_core/LogLimit.h"
#include "kelo_core/SiblingLock.h"
#include "kelo_util/ParamCfg.h"

namespace {

std::atomic<bool>& processStoreMade() {
    static std::atomic<bool> made{false};
    return made;
}

// GlobalPathCfg slot of the user-data root (slot 0 is the binary root).
constexpr int kUserdataRootSlot = 1;
// Owner read and write, everyone else read: the file holds no secrets, and
// nothing but the service may change it.
constexpr mode_t kFileMode = 0644;
// How long the rename of a new settings file waits for the settings viewer's
// lock (ms). The viewer holds it for one stat and one unlink; a hold this
// long means it was stopped, and the user's change does not wait for it.
constexpr int kViewerLockWaitMs = 1000;

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string directoryOf(const std::string& path) {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

// Makes a rename in `dir` durable: without it a power cut can bring back the
// old directory entry, or none.
void syncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        LOG(ERROR) << "cannot open the settings directory " << dir << ": " << std::strerror(errno);
        return;
    }
    if (::fsync(fd) != 0) {
        LOG(ERROR) << "fsync of the settings directory " << dir << " failed: " << std::strerror(errno);
    }
    ::close(fd);
}

// Writes all of `bytes` to `fd`; returns how many were written.
size_t writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace

std::string usettings_path(const std::string& userdataRoot, const std::string& relative) {
    const std::filesystem::path normal = std::filesystem::path(relative).lexically_normal();
    const std::filesystem::path name = normal.filename();
    if (relative.empty() || name.empty() || name == "." || name == "..") {
        LOG(FATAL) << kUserSettingPathKey << " = \"" << relative
                   << "\" names no file under the user-data root " << userdataRoot;
    }
    // An absolute value stays under the root too ("/a" gives root + "//a"),
    // so only a leading ".." after normalising can leave it.
    if (normal.is_relative() && *normal.begin() == "..") {
        LOG(FATAL) << kUserSettingPathKey << " = \"" << relative << "\" leads out of the user-data root "
                   << userdataRoot;
    }
    return userdataRoot + "/" + relative;
}

std::shared_ptr<USettingsPB> USettingsPB::Instance() {
    static const std::shared_ptr<USettingsPB> instance = [] {
        const auto cfg = singleton_ParamCfg();
        CHECK(cfg) << "the configuration is not loaded";
        const std::string root = GlobalPathCfg::get(kUserdataRootSlot);
        CHECK(!root.empty()) << "the user-data root is not set";
        const std::string relative = cfg->select_single(kUserSettingPathKey, true, "");
        auto store = std::make_shared<USettingsPB>(usettings_path(root, relative));
        processStoreMade().store(true);
        return store;
    }();
    return instance;
}

bool USettingsPB::made() {
    return processStoreMade().load();
}

USettingsPB::USettingsPB(std::string path) : path_(std::move(path)) {
    init();
}

void USettingsPB::init() {
    USettings::AiAllSettings all;
    std::string chosen;
    const LoadResult result = load_file(all, chosen);
    if (result != LoadResult::Loaded) {
        LOG(ERROR) << "Load from config file failed.";
        if (result == LoadResult::Unparsable) keep_bad_file(chosen);
        reset(true, true);
        return;
    }
    if (!all.has_landscape() || !all.has_landscape_boot()) {
        LOG(ERROR) << "all_settings.has_landscape() || all_settings.has_landscape_boot() failed.";
        // The file parsed, so it may hold settings the user made: keep them.
        keep_bad_file(chosen);
        reset(true, true);
        return;
    }
    LOG(WARNING) << (all.landscape().value() ? "Using Landscape mode." : "Using Portrait mode.");
    LOG(WARNING) << (all.landscape_boot().value() ? "Using Landscape mode for Boot."
                                                  : "Using Portrait mode for Boot.");
    if (all.landscape().value() != all.landscape_boot().value()) {
        LOG(ERROR) << "all_settings.landscape().value() != all_settings.landscape_boot().value() failed.";
        all.mutable_landscape()->set_value(all.landscape_boot().value());
        store(all);
        snapshot(true);
    }
    store(all);
    LOG(WARNING) << "USettingsPB init successfully.";
}

bool USettingsPB::load(USettings::AiAllSettings& settings) const {
    std::string chosen;
    return load_file(settings, chosen) == LoadResult::Loaded;
}

USettingsPB::LoadResult USettingsPB::load_file(USettings::AiAllSettings& settings,
                                               std::string& chosen) const {
    const std::string json = json_path();
    if (helper::path_exists(path_)) {
        chosen = path_;
    } else if (helper::path_exists(json)) {
        chosen = json;
    } else {
        LOG(WARNING) << "usetting file not found: " << path_ << " (nor " << json << ")";
        return LoadResult::NotFound;
    }
    LOG(WARNING) << "Load Uset config from " << chosen;
    std::string bytes;
    std::string error;
    if (!filebuffer::read_regular(chosen, bytes, error, settingsfile::kMaxBytes)) {
        LOG(ERROR) << "usetting file " << chosen << " cannot be read: " << error;
        return LoadResult::Unparsable;
    }
    if (bytes.empty()) {
        LOG(WARNING) << "usetting file empty: " << chosen;
        return LoadResult::Empty;
    }
    LOG(WARNING) << "usetting file has bytes: " << bytes.size();

    if (chosen.size() > 4 && endsWith(chosen, kJsonSuffix)) {
        google::protobuf::util::JsonParseOptions options;
        options.ignore_unknown_fields = false;
        options.case_insensitive_enum_parsing = false;
        const auto status = google::protobuf::util::JsonStringToMessage(bytes, &settings, options);
        if (!status.ok()) {
            LOG(ERROR) << "usetting file " << chosen << " does not parse as JSON: " << status.ToString();
            return LoadResult::Unparsable;
        }
        return LoadResult::Loaded;
    }
    if (!settings.ParseFromString(bytes)) {
        LOG(ERROR) << "usetting file " << chosen << " does not parse";
        return LoadResult::Unparsable;
    }
    return LoadResult::Loaded;
}

void USettingsPB::keep_bad_file(const std::string& path) {
    const std::string bad = path + kBadSuffix;
    if (::rename(path.c_str(), bad.c_str()) == 0) {
        syncDirectory(directoryOf(path));
        LOG(ERROR) << "usetting file " << path << " is not usable; kept as " << bad
                   << " before the factory settings replace it";
        return;
    }
    LOG(ERROR) << "usetting file " << path << " is not usable and cannot be kept as " << bad << ": "
               << std::strerror(errno);
    // Only the binary file would be replaced by the next write; an unusable
    // JSON twin stays where it is, unread while the binary file exists.
    if (path == path_) {
        LOG(ERROR) << "settings changes of this run stay in memory, so that " << path << " is not lost";
        writable_ = false;
    }
}

void USettingsPB::store(const USettings::AiAllSettings& settings) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    settings_.CopyFrom(settings);
}

USettings::AiAllSettings USettingsPB::copy() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return settings_;
}

bool USettingsPB::landscape() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return settings_.landscape().value();
}

void USettingsPB::snapshot(bool binary) {
    if (!binary) return;
    std::lock_guard<std::mutex> writer(writer_);
    write_file();
}

void USettingsPB::reset(bool landscape, bool alsoBoot) {
    std::lock_guard<std::mutex> writer(writer_);
    LOG(WARNING) << "USettingsPB Reset";
    USettings::AiAllSettings all = copy();
    all.mutable_landscape()->set_value(landscape);
    if (alsoBoot) all.mutable_landscape_boot()->set_value(landscape);
    USettings::AiSettings& landscapeSettings = *all.mutable_landscape_settings();
    USettings::AiSettings& portraitSettings = *all.mutable_portrait_settings();
    for (const OptionType type : getAllOptionTypes()) {
        const auto option = produceOption(type);
        option->set_pb_def_val(landscapeSettings, true);
        option->set_pb_def_val(portraitSettings, false);
    }
    store(all);
    if (alsoBoot) write_file();
}

void USettingsPB::fetch(const Reader& fn) const {
    const USettings::AiAllSettings all = copy();
    const bool isLandscape = all.landscape().value();
    fn(isLandscape ? all.landscape_settings() : all.portrait_settings(), isLandscape);
}

void USettingsPB::update(const Writer& fn) {
    std::lock_guard<std::mutex> writer(writer_);
    USettings::AiAllSettings all = copy();
    fn(all.landscape().value() ? *all.mutable_landscape_settings() : *all.mutable_portrait_settings());
    store(all);
    write_file();
}

void USettingsPB::update_both(const Writer& fn) {
    std::lock_guard<std::mutex> writer(writer_);
    USettings::AiAllSettings all = copy();
    fn(*all.mutable_landscape_settings());
    fn(*all.mutable_portrait_settings());
    store(all);
    write_file();
}

void USettingsPB::set_landscale_or_portrait(bool landscape, bool alsoBoot) {
    std::lock_guard<std::mutex> writer(writer_);
    USettings::AiAllSettings all = copy();
    all.mutable_landscape()->set_value(landscape);
    if (alsoBoot) all.mutable_landscape_boot()->set_value(landscape);
    store(all);
    write_file();
}

void USettingsPB::write_file() {
    LOG(WARNING) << "Create a usetting snapshot for binary";
    if (!writable_) {
        LOG(ERROR) << "settings not written: " << path_
                   << " holds an unusable file that could not be set aside";
        return;
    }
    const std::string bytes = copy().SerializeAsString();

    // The new content goes to a temporary file beside the old one and is
    // renamed over it only once it is on storage: a crash at any point
    // leaves the old file or the new one, never a truncated mix.
    const std::string temp = path_ + kTempSuffix;
    // Whatever a killed writer left there is stale; a fresh file of our own
    // (never one reached through a link) takes its place.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        LOG(ERROR) << "Create file " << temp << " failed.";
        return;
    }
    const size_t written = writeAll(fd, bytes);
    if (written != bytes.size()) {
        LOG(ERROR) << "Write file " << temp << " failed. required write length = " << bytes.size()
                   << ", while return length = " << written;
        ::close(fd);
        ::unlink(temp.c_str());
        return;
    }
    if (::fsync(fd) != 0) {
        LOG(ERROR) << "fsync of " << temp << " failed: " << std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return;
    }
    if (::close(fd) != 0) {
        LOG(ERROR) << "close of " << temp << " failed: " << std::strerror(errno);
        ::unlink(temp.c_str());
        return;
    }
    if (!replace_file(temp)) {
        ::unlink(temp.c_str());
        return;
    }
    syncDirectory(directoryOf(path_));
}

bool USettingsPB::replace_file(const std::string& temp) const {
    // The settings viewer removes the binary file under this lock, and only
    // while it is still the file it converted: renaming under it too means
    // a new file is never removed unread.
    const SiblingLock lock(path_, kViewerLockWaitMs);
    // Limited: while the lock path is unusable, every change a peer asks
    // for would log it again.
    if (!lock.locked()) LOG_LIMITED(ERROR) << "settings file written without its lock: " << lock.error();
    if (::rename(temp.c_str(), path_.c_str()) == 0) return true;
    LOG(ERROR) << "rename of " << temp << " to " << path_ << " failed: " << std::strerror(errno);
    return false;
}
