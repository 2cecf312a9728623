#pragma once

#include <string>

#include "kelo_core/Helper.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/ParamCfg.h"
#include "support/TempDir.h"

// The configuration the target model reads: the shipped updater names, and
// a network catalogue whose re-identification output "RD" ({1, 1, 1, 8})
// shapes the feature templates; the user settings file in the same
// temporary directory. Once per process, before any target exists; returns
// the path of the configuration file.
inline const std::string& init_target_env() {
    static const std::string path = [] {
        static TempDir dir;
        dir.write("networks.json", R"({"networks": {"8": {"name": "ReID", "model": "reid.img",
            "inputs": [{"name": "data", "type": "NV12", "shape": [1, 64, 32, 3], "resource": 1}],
            "outputs": [{"name": "RD", "type": "FLOAT32", "shape": [1, 1, 1, 8], "resource": 2}]}}})");
        const std::string config = dir.write("default.json", R"({
            "NetworkDetail": {"relativePath": "networks.json"},
            "userSettingPB": {"relativePath": "userSetting.pb.bin"},
            "userDatabase": {"jsonDirPrefix": "/data/users/json/", "jpegDirPrefix": "/data/users/jpeg/"}})");
        GlobalPathCfg::set(0, dir.path());
        GlobalPathCfg::set(1, dir.path());
        register_DatabaseProducer("json", produce_DatabaseJson);
        init_ParamCfg(config, false, 0);
        singleton_EnumStore(std::string(DEPLOY_DIR) + "/config/common/enum.json", false, 0);
        return config;
    }();
    return path;
}
