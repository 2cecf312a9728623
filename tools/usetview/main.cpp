// usetview: shows the user settings that vordad stored, as JSON on standard
// error, and turns the binary settings file into its JSON twin.
//
// The settings file is read from its fixed place on the device (the binary
// file, else its JSON twin). After the binary file was read, its JSON twin is
// written and the binary file removed, so that the service reads the twin on
// its next start. The binary file is removed only once the twin is safely on
// storage, and only while it is still the file that was read: the removal
// and the service's rename of a new file take the same lock, so a setting
// the service stored meanwhile is never removed unread. On any failure the
// binary file stays and the exit status is 1. A file larger than the
// service would read is refused without being read whole.
//
// VORDA_APP_ROOT, when set, is put in front of the fixed path, so that the
// tool can run on a tree other than the device's root.
#include <glog/logging.h>
#include <google/protobuf/util/json_util.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "Settings/SettingsFileLimit.h"
#include "Settings/USetings.pb.h"
#include "kelo_core/Helper.h"
#include "kelo_core/SiblingLock.h"
#include "kelo_util/Logging.h"

namespace {

constexpr const char* kBinaryPath = "/app/private/ai/userSetting.pb.bin";
constexpr const char* kJsonSuffix = ".json";
// glog's INFO: every line of the tool also goes to standard error.
constexpr int kStderrEverything = 0;
constexpr int kOk = 0;
constexpr int kFailed = 1;
// An argument the tool does not take: nothing was read or changed.
constexpr int kBadUsage = 2;
// How long the removal of the binary file waits for the service's lock (ms);
// the service holds it for one rename.
constexpr int kServiceLockWaitMs = 2000;

// The usage, for --help and for an argument that is not taken.
std::string usage() {
    return "usage: usetview [--help]\n"
           "\n"
           "Shows the user settings that vordad stored and turns its binary settings\n"
           "file into the JSON twin that the service reads when the binary file is gone.\n"
           "\n"
           "Reads $VORDA_APP_ROOT/app/private/ai/userSetting.pb.bin (with VORDA_APP_ROOT\n"
           "unset, /app/private/ai/userSetting.pb.bin), else its JSON twin, the same path\n"
           "plus \".json\", and logs the settings as JSON on standard error. After reading\n"
           "the binary file it writes the twin beside it and removes the binary file,\n"
           "under the lock <file>.lock that vordad takes to write the file; a binary\n"
           "file that vordad replaced meanwhile is kept. A file over " +
           std::to_string(settingsfile::kMaxBytes / (1024 * 1024)) +
           " MiB is refused.\n"
           "\n"
           "Exit status: 0 when the settings were shown (and the binary file converted);\n"
           "1 when they could not be, the binary file kept; 2 for an unknown argument.\n";
}

std::string binaryPath() {
    const char* root = std::getenv("VORDA_APP_ROOT");
    return std::string(root ? root : "") + kBinaryPath;
}

// Reads the whole file; false, with an ERROR line, when it cannot be read
// (a directory, a FIFO, no permission, larger than the service would read).
// `opened` receives the stamp of the file that was read.
bool readFile(const std::string& path, std::string& bytes, filebuffer::Stamp& opened) {
    std::string error;
    if (filebuffer::read_regular(path, bytes, error, settingsfile::kMaxBytes, &opened)) return true;
    LOG(ERROR) << "cannot read " << path << ": " << error;
    return false;
}

bool loadBinary(const std::string& path, USettings::AiAllSettings& settings, filebuffer::Stamp& read) {
    LOG(WARNING) << "Load Uset config from " << path;
    std::string bytes;
    if (!readFile(path, bytes, read)) return false;
    if (bytes.empty()) {
        LOG(ERROR) << "usetting file empty: " << path;
        return false;
    }
    if (!settings.ParseFromString(bytes)) {
        LOG(ERROR) << "parse failed.";
        return false;
    }
    return true;
}

bool loadJson(const std::string& path, USettings::AiAllSettings& settings) {
    LOG(WARNING) << "Load Uset config from " << path;
    std::string text;
    filebuffer::Stamp unused;
    if (!readFile(path, text, unused)) return false;
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    options.case_insensitive_enum_parsing = false;
    if (!google::protobuf::util::JsonStringToMessage(text, &settings, options).ok()) {
        LOG(ERROR) << "parse failed.";
        return false;
    }
    return true;
}

bool toJson(const USettings::AiAllSettings& settings, std::string& json) {
    google::protobuf::util::JsonPrintOptions options;
    options.add_whitespace = true;
    options.always_print_primitive_fields = true;
    options.always_print_enums_as_ints = false;
    options.preserve_proto_field_names = true;
    const auto status = google::protobuf::util::MessageToJsonString(settings, &json, options);
    if (status.ok()) return true;
    LOG(ERROR) << "conversion to JSON failed: " << status.ToString();
    return false;
}

// Removes the binary file if it is still the one that was read (`read`).
// Under the lock the service cannot rename a new file over it between the
// look and the removal; the lock is held for just these two calls.
bool removeIfUnchanged(const std::string& binary, const filebuffer::Stamp& read) {
    const SiblingLock lock(binary, kServiceLockWaitMs);
    if (!lock.locked()) {
        LOG(ERROR) << binary << " is kept: " << lock.error();
        return false;
    }
    filebuffer::Stamp now;
    if (!filebuffer::stamp_of(binary, now) || now != read) {
        LOG(ERROR) << binary << " is kept: the service replaced it while it was converted; run again to see "
                   << "the new settings";
        return false;
    }
    std::string error;
    if (!helper::path_remove(binary, &error)) {
        LOG(ERROR) << "cannot remove " << binary << ": " << error;
        return false;
    }
    return true;
}

int run() {
    const std::string binary = binaryPath();
    const std::string json = binary + kJsonSuffix;
    const bool haveBinary = helper::path_exists(binary);
    const bool haveJson = helper::path_exists(json);
    if (!haveBinary && !haveJson) {
        LOG(ERROR) << "file not found: " << binary << ", " << json;
        return kFailed;
    }

    // The binary file wins; an unusable one does not fall back to the twin.
    USettings::AiAllSettings settings;
    filebuffer::Stamp read;
    const bool loaded = haveBinary ? loadBinary(binary, settings, read) : loadJson(json, settings);
    if (!loaded) return kFailed;

    std::string text;
    if (!toJson(settings, text)) return kFailed;
    LOG(WARNING) << "\n" << text;
    // Only the twin was read: a binary file there now is one the service
    // has just written, and nobody has seen it yet.
    if (!haveBinary) return kOk;

    std::string error;
    if (!filebuffer::write(json, text, true, &error)) {
        LOG(ERROR) << "cannot write the JSON twin, " << binary << " is kept: " << error;
        return kFailed;
    }
    // The service is meant to read the twin on its next start.
    return removeIfUnchanged(binary, read) ? kOk : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // No argument but the request for the usage: anything else is refused
    // before any file is looked at.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << usage();
        return kOk;
    }
    if (argc > 1) {
        std::cerr << "usetview: unknown argument \"" << argv[1] << "\"\n\n" << usage();
        return kBadUsage;
    }
    helper::glog_init(argv[0], "", kStderrEverything, 0);
    const int status = run();
    helper::glog_shutdown();
    return status;
}
