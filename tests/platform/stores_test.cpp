/*
 * Tests the two JSON-backed stores: ParamStore maps keys to numbers, read singly or as ordered
 * lists, and EnumStore maps, per type, names to bit values. load_text returns false and fills the
 * error text when a document is refused, and a refused document leaves the store holding nothing
 * from it. The parameter stores are also reached as process-wide stores, one for each orientation,
 * loaded from files. The tests cover refusals of non-numbers, of elements that are not numbers and
 * of nesting deeper than 64 levels, the replacement of every key on a reload, and the fatal lookup
 * of an unknown enum type.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kelo_util/EnumStore.h"
#include "kelo_util/ParamStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

// The last argument of the four-argument singleton_ParamStore picks the orientation, and
// singleton_ParamStore(bool) fetches that orientation's store. Here true holds the values of
// land.json.
TEST(ParamStore, LoadsOrientationsSeparately) {
    TempDir dir;
    const std::string land = dir.write("land.json", R"({"Gimbal_ST_STABLE": 0.5, "N": 3})");
    LogCapture log;
    // Portrait file is missing: an ERROR and an empty store, not a failure.
    singleton_ParamStore(land, false, 0, true);
    // A missing file logs an ERROR naming it and leaves this orientation's store empty.
    singleton_ParamStore(dir.path() + "/nope.json", false, 0, false);
    EXPECT_TRUE(log.contains("nope.json", google::GLOG_ERROR));

    EXPECT_DOUBLE_EQ(singleton_ParamStore(true)->fetch_single("Gimbal_ST_STABLE", 0.0), 0.5);
    EXPECT_DOUBLE_EQ(singleton_ParamStore(true)->fetch_single("N", 0.0), 3.0);
    EXPECT_DOUBLE_EQ(singleton_ParamStore(true)->fetch_single("missing", 1.25), 1.25);
    // The portrait store loaded nothing, so every fetch from it returns its default.
    EXPECT_DOUBLE_EQ(singleton_ParamStore(false)->fetch_single("N", -1.0), -1.0);
}

TEST(ParamStore, RefusesNonNumbers) {
    ParamStore store;
    std::string error;
    // Neither a string value nor a top-level array is accepted; only an object of numbers or
    // arrays of numbers loads.
    EXPECT_FALSE(store.load_text(R"({"a": "1"})", error));
    EXPECT_FALSE(store.load_text("[1]", error));
    EXPECT_TRUE(store.load_text(R"({"a": -2.5})", error));
    EXPECT_DOUBLE_EQ(store.fetch_single("a", 0), -2.5);
}

TEST(ParamStore, ArraysKeepTheirOrder) {
    ParamStore store;
    std::string error;
    ASSERT_TRUE(store.load_text(R"({"gains": [0.5, -2, 1e3, 7], "one": 3, "flags": [true, false],
                                    "none": [], "single": [4.5]})",
                                error))
        << error;
    struct Case {
        const char* key;
        std::vector<double> multi;
        double single;  // fetch_single with the default -1
    };
    const Case kCases[] = {
        {"gains", {0.5, -2, 1000, 7}, 0.5},  // a single read of an array takes its first element
        {"one", {3}, 3},
        {"flags", {1, 0}, 1},
        {"none", {}, -1},  // an empty array holds no value: the default
        {"single", {4.5}, 4.5},
        {"missing", {}, -1},
    };
    // A single read of an array returns its first element, and an absent or empty array returns
    // the default -1.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(store.fetch_multi(c.key), c.multi);
        EXPECT_DOUBLE_EQ(store.fetch_single(c.key, -1), c.single);
    }
}

TEST(ParamStore, RefusedArrayKeepsNothingOfItsFile) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Whether the element is a string, a nested array, null or an object, it is refused with the
    // same message naming the key.
    const Case kCases[] = {
        {R"({"ok": [1, 2], "bad": [1, "2"]})", "element of bad is not a number"},
        {R"({"ok": [1, 2], "bad": [1, [2]]})", "element of bad is not a number"},
        {R"({"ok": [1, 2], "bad": [null]})", "element of bad is not a number"},
        {R"({"ok": [1, 2], "bad": [{"a": 1}]})", "element of bad is not a number"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        ParamStore store;
        std::string error;
        EXPECT_FALSE(store.load_text(c.text, error));
        EXPECT_EQ(error, c.error);
        // The load is all or nothing: "ok", which comes before the bad key, is dropped as well.
        EXPECT_TRUE(store.fetch_multi("ok").empty()) << "the good key before the bad one is not kept";
        EXPECT_FALSE(store.contains("ok"));
    }
}

TEST(ParamStore, ReloadReplacesEveryKey) {
    ParamStore store;
    std::string error;
    ASSERT_TRUE(store.load_text(R"({"a": [1, 2, 3], "b": 1})", error));
    // The second load replaces the whole store rather than merging into it, so "b" disappears and
    // "a" keeps only [4].
    ASSERT_TRUE(store.load_text(R"({"a": [4]})", error));
    EXPECT_EQ(store.fetch_multi("a"), std::vector<double>{4});
    EXPECT_FALSE(store.contains("b"));
}

TEST(EnumStore, NamesAndBits) {
    EnumStore store;
    std::string error;
    ASSERT_TRUE(store.load_text(R"({"RESOURCE": {"IMAGE_LARGE": 1, "IMAGE_SMALL": 2, "CLS": 8},
                                    "NETWORK": {"CLS": 0}})",
                                error))
        << error;
    // convert(value, fallback) gives the name of a value and convert(name, fallback) gives the
    // value of a name. resolve(1|4|8) keeps only the known bits 1 and 8. print joins the names
    // with "|", and a mask of 0 prints the fallback.
    const EnumBase& res = store.get("RESOURCE");
    EXPECT_EQ(res.convert(2, "none"), "IMAGE_SMALL");
    EXPECT_EQ(res.convert(4, "none"), "none");
    EXPECT_EQ(res.convert("CLS", 0), 8u);
    EXPECT_EQ(res.resolve(1 | 4 | 8), (std::vector<uint64_t>{1, 8}));
    EXPECT_EQ(res.print(1 | 8, "none"), "IMAGE_LARGE|CLS");
    EXPECT_EQ(res.print(0, "none"), "none");
    // "CLS" has a separate value in each type: 8 in RESOURCE and 0 in NETWORK.
    EXPECT_EQ(store.convert("NETWORK", 0, "none"), "CLS");
    // A negative value is refused.
    EXPECT_FALSE(store.load_text(R"({"RESOURCE": {"X": -1}})", error));
}

TEST(Stores, NestingDeeperThan64LevelsIsRefused) {
    // The top-level object holding "a": `levels - 1` arrays one inside the other.
    auto nested = [](int levels) {
        // The top-level object counts as one level, hence levels - 1 brackets. For example,
        // nested(3) gives {"a":[[1]]}: one object plus two arrays is three levels.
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
            // Neither store takes nested arrays, so every case is refused; only
            // those deeper than the limit are refused for their depth.
            EXPECT_FALSE(loader.load(nested(levels), error)) << loader.name << " " << levels;
            // At exactly 64 levels the error concerns the nested array and not the depth. At 65
            // and at 20000 the error is the depth message.
            EXPECT_EQ(error == kTooDeep, levels > 64) << loader.name << " " << levels << ": " << error;
        }
    }
}

TEST(EnumStoreDeathTest, UnknownTypeIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EnumStore store;
    // An unknown type fails the check in get, and the message ends with the type that was asked
    // for.
    EXPECT_DEATH(store.get("TASK"),
                 "Check failed: _mapType2EnumBase.find\\(type\\) != _mapType2EnumBase.end\\(\\) TASK");
}
