// usetview: shows the user settings that vordad stored, as JSON on standard
// error, and turns the binary settings file into its JSON twin.
//
// The settings file is read from its fixed place on the device (the binary
// file, else its JSON twin). After the binary file was read, its JSON twin is
// written and the binary file removed, so that the service reads the twin on
// its next start. The binary file is removed only once the twin is safely on
// storage: on any failure both files stay as they were and the exit status is
// 1. No lock is taken: a vordad writing the file at the same moment is not
// coordinated with.
//
// VORDA_APP_ROOT, when set, is put in front of the fixed path, so that the
// tool can run on a tree other than the device's root.
#include <glog/logging.h>
#include <google/protobuf/util/json_util.h>

#include <cstdlib>
#include <string>

#include "Settings/USetings.pb.h"
#include "kelo_core/Helper.h"
#include "kelo_util/Logging.h"

namespace {

constexpr const char* kBinaryPath = "/app/private/ai/userSetting.pb.bin";
constexpr const char* kJsonSuffix = ".json";
// glog's INFO: every line of the tool also goes to standard error.
constexpr int kStderrEverything = 0;
constexpr int kOk = 0;
constexpr int kFailed = 1;

std::string binaryPath() {
    const char* root = std::getenv("VORDA_APP_ROOT");
    return std::string(root ? root : "") + kBinaryPath;
}

// Reads the whole file; false, with an ERROR line, when it cannot be read
// (a directory, a FIFO, no permission).
bool readFile(const std::string& path, std::string& bytes) {
    std::string error;
    if (filebuffer::read_regular(path, bytes, error)) return true;
    LOG(ERROR) << "cannot read " << path << ": " << error;
    return false;
}

bool loadBinary(const std::string& path, USettings::AiAllSettings& settings) {
    LOG(WARNING) << "Load Uset config from " << path;
    std::string bytes;
    if (!readFile(path, bytes)) return false;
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
    if (!readFile(path, text)) return false;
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
    const bool loaded = haveBinary ? loadBinary(binary, settings) : loadJson(json, settings);
    if (!loaded) return kFailed;

    std::string text;
    if (!toJson(settings, text)) return kFailed;
    LOG(WARNING) << "\n" << text;

    if (haveBinary) {
        std::string error;
        if (!filebuffer::write(json, text, true, &error)) {
            LOG(ERROR) << "cannot write the JSON twin, " << binary << " is kept: " << error;
            return kFailed;
        }
    }
    // On both successful paths: the service is meant to read the twin on its
    // next start. When only the twin was read there is normally nothing here.
    std::string error;
    if (!helper::path_remove(binary, &error)) {
        LOG(ERROR) << "cannot remove " << binary << ": " << error;
        return kFailed;
    }
    return kOk;
}

}  // namespace

int main(int, char** argv) {
    helper::glog_init(argv[0], "", kStderrEverything, 0);
    const int status = run();
    helper::glog_shutdown();
    return status;
}
