/*
 * Sets up a per-process detector test environment and provides small builders for annotated images
 * and subjects. On its first call, use_deploy_config copies every file of the bundled common
 * configuration into a temporary directory and merges the caller's extra network entries into the
 * copied networks.json. It then points path slot 0, the parameter store and the enum store at the
 * copy.
 */
#include "DetectorEnv.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kelo_core/Helper.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/ParamCfg.h"
#include "support/TempDir.h"

namespace {

// Reads the whole file byte for byte, so files other than networks.json are copied unchanged.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

const std::string& use_deploy_config(const std::string& extraNetworks) {
    static TempDir* dir = nullptr;  // kept until exit: the stores read from it
    static std::once_flag once;
    // Only the first caller's extraNetworks is merged; later calls skip this block and ignore
    // their argument.
    std::call_once(once, [&] {
        dir = new TempDir;
        const std::filesystem::path from = std::filesystem::path(DEPLOY_DIR) / "config" / "common";
        for (const auto& entry : std::filesystem::directory_iterator(from)) {
            const std::string name = entry.path().filename().string();
            std::string text = readFile(entry.path());
            if (name == "networks.json") {
                nlohmann::json doc = nlohmann::json::parse(text);
                const nlohmann::json extra = nlohmann::json::parse(extraNetworks);
                // An id already in the catalogue is replaced whole by the extra entry, not merged
                // field by field.
                for (auto it = extra.begin(); it != extra.end(); ++it) doc["networks"][it.key()] = it.value();
                text = doc.dump(1);
            }
            dir->write("config/common/" + name, text);
        }
        // Slot 0 points at the copy before the parameter and enum files are loaded from paths
        // under it.
        GlobalPathCfg::set(0, dir->path());
        register_DatabaseProducer("json", produce_DatabaseJson);
        init_ParamCfg(dir->path() + "/config/common/default.json", false, 0);
        singleton_EnumStore(dir->path() + "/config/common/enum.json", false, 0);
    });
    // This is initialised after call_once returns, so dir is already set whichever thread arrives
    // first.
    static const std::string root = dir->path();
    return root;
}

ImageBase::Ptr annotated_image(int width, int height, const std::vector<AnnotatedObject>& objects) {
    auto image = std::make_shared<ImageBase>(width, height);
    AnnotationRecord truth;
    truth.objects = objects;
    image->set_annotations(truth);
    return image;
}

AnnotatedObject subject(uint64_t kind, const BoundBox<float>& box) {
    AnnotatedObject o;
    o.kind = kind;
    o.box = box;
    return o;
}
