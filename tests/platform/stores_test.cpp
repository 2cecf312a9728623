#include <gtest/gtest.h>

#include <functional>

#include "kelo_util/EnumStore.h"
#include "kelo_util/ParamStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

TEST(ParamStore, LoadsOrientationsSeparately) {
    TempDir dir;
    const std::string land = dir.write("land.json", R"({"Gimbal_ST_STABLE": 0.5, "N": 3})");
    LogCapture log;
    // Portrait file is missing: an ERROR and an empty store, not a failure.
    singleton_ParamStore(land, false, 0, true);
    singleton_ParamStore(dir.path() + "/nope.json", false, 0, false);
    EXPECT_TRUE(log.contains("nope.json", google::GLOG_ERROR));

    EXPECT_DOUBLE_EQ(singleton_ParamStore(true)->fetch_single("Gimbal_ST_STABLE", 0.0), 0.5);
    EXPECT_DOUBLE_EQ(singleton_ParamStore(true)->fetch_single("N", 0.0), 3.0);
    EXPECT_DOUBLE_EQ(singleton_ParamStore(true)->fetch_single("missing", 1.25), 1.25);
    EXPECT_DOUBLE_EQ(singleton_ParamStore(false)->fetch_single("N", -1.0), -1.0);
}

TEST(ParamStore, RefusesNonNumbers) {
    ParamStore store;
    std::string error;
    EXPECT_FALSE(store.load_text(R"({"a": "1"})", error));
    EXPECT_FALSE(store.load_text("[1]", error));
    EXPECT_TRUE(store.load_text(R"({"a": -2.5})", error));
    EXPECT_DOUBLE_EQ(store.fetch_single("a", 0), -2.5);
}

TEST(EnumStore, NamesAndBits) {
    EnumStore store;
    std::string error;
    ASSERT_TRUE(store.load_text(R"({"RESOURCE": {"IMAGE_LARGE": 1, "IMAGE_SMALL": 2, "CLS": 8},
                                    "NETWORK": {"CLS": 0}})",
                                error))
        << error;
    const EnumBase& res = store.get("RESOURCE");
    EXPECT_EQ(res.convert(2, "none"), "IMAGE_SMALL");
    EXPECT_EQ(res.convert(4, "none"), "none");
    EXPECT_EQ(res.convert("CLS", 0), 8u);
    EXPECT_EQ(res.resolve(1 | 4 | 8), (std::vector<uint64_t>{1, 8}));
    EXPECT_EQ(res.print(1 | 8, "none"), "IMAGE_LARGE|CLS");
    EXPECT_EQ(res.print(0, "none"), "none");
    EXPECT_EQ(store.convert("NETWORK", 0, "none"), "CLS");
    EXPECT_FALSE(store.load_text(R"({"RESOURCE": {"X": -1}})", error));
}

TEST(Stores, NestingDeeperThan64LevelsIsRefused) {
    // The top-level object holding "a": `levels - 1` arrays one inside the other.
    auto nested = [](int levels) {
        return R"({"a":)" + std::string(levels - 1, '[') + "1" + std::string(levels - 1, ']') + "}";
    };
    struct Loader {
        const char* name;
        std::function<bool(const std::string&, std::string&)> load;
    };
    const Loader kLoaders[] = {
        {"enum",
         [](const std::string& text, std::string& error) { return EnumStore().load_text(text, error); }},
        {"param",
         [](const std::string& text, std::string& error) { return ParamStore().load_text(text, error); }},
    };
    const std::string kTooDeep = "nesting deeper than 64 levels";
    for (const auto& loader : kLoaders) {
        for (const int levels : {64, 65, 20000}) {
            std::string error;
            // Neither store takes arrays, so every case is refused; only
            // those deeper than the limit are refused for their depth.
            EXPECT_FALSE(loader.load(nested(levels), error)) << loader.name << " " << levels;
            EXPECT_EQ(error == kTooDeep, levels > 64) << loader.name << " " << levels << ": " << error;
        }
    }
}

TEST(EnumStoreDeathTest, UnknownTypeIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EnumStore store;
    EXPECT_DEATH(store.get("TASK"),
                 "Check failed: _mapType2EnumBase.find\\(type\\) != _mapType2EnumBase.end\\(\\) TASK");
}
