#pragma once

// Small pieces the pipeline tests share: a configuration view from JSON
// text, the bundled enumerations, and a displayer that records what it is
// given.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TaskFunc/Displayer.h"
#include "kelo_util/Database.h"
#include "kelo_util/EnumStore.h"
#include "kelo_util/ParamCfg.h"

inline ParamCfg::Ptr configFrom(const std::string& json) {
    auto db = produce_DatabaseJsonMem(json, false, 0);
    EXPECT_TRUE(db) << json;
    return std::make_shared<ParamCfg>(db, "");
}

inline void loadBundledEnums() {
    ASSERT_TRUE(singleton_EnumStore(DEPLOY_DIR "/config/common/enum.json", false, 0)->loaded());
}

// Records the resource maps and the closed frames; `onFinished` runs inside
// push_finished, on the caller's thread.
class RecordingDisplayer : public Displayer {
public:
    void push(const ResourceMap& resources) override {
        std::lock_guard<std::mutex> lock(mutex_);
        maps_.push_back(resources);
    }
    void push_finished(long long frameNumber, const BoundBox<float>& viewBox) override {
        if (onFinished) onFinished(frameNumber);
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.push_back({frameNumber, viewBox});
    }
    using Displayer::push;

    std::vector<ResourceMap> maps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return maps_;
    }
    std::vector<std::pair<long long, BoundBox<float>>> finished() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }

    std::function<void(long long)> onFinished;

private:
    mutable std::mutex mutex_;
    std::vector<ResourceMap> maps_;
    std::vector<std::pair<long long, BoundBox<float>>> finished_;
};
